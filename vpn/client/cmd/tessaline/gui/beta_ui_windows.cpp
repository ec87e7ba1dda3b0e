/*
 * Builds the beta main window from nested containers and stores the widgets that change later in
 * fields of clientUI, which the rest of the client reads and updates. Creation loads the icons
 * first, then builds the sidebar and the content column, and only then connects the theme chooser,
 * applies the stored state and adds the tray icon. The window starts in its signed-out form, with
 * the update and connection cards hidden. A theme chosen later goes through the settings file
 * under its lock before it reaches the copy in ui, and may end in a restart.
 */
#include "vpn/client/cmd/tessaline/gui/beta_ui_windows.h"

#include <mutex>

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

#include "vpn/client/cmd/tessaline/diag/diagnostic_windows.h"
#include "vpn/client/cmd/tessaline/dialogs/dialog_entries_windows.h"
#include "vpn/client/cmd/tessaline/dialogs/support_ui_windows.h"
#include "vpn/client/cmd/tessaline/gui/classic_window_windows.h"
#include "vpn/client/cmd/tessaline/gui/main_window_parts_windows.h"
#include "vpn/client/cmd/tessaline/routing/traffic_policy.h"
#include "vpn/client/cmd/tessaline/settings/settings.h"
#include "vpn/client/cmd/tessaline/ui/beta_nav_windows.h"
#include "vpn/client/cmd/tessaline/ui/desktop_dialogs_windows.h"
#include "vpn/client/cmd/tessaline/ui/deviceicons_windows.h"
#include "vpn/client/cmd/tessaline/ui/headericons_windows.h"
#include "vpn/client/cmd/tessaline/ui/powerbutton_windows.h"
#include "vpn/client/cmd/tessaline/ui/powericons_windows.h"
#include "vpn/client/cmd/tessaline/ui/selector_indexes_windows.h"
#include "vpn/client/cmd/tessaline/ui/status_windows.h"
#include "vpn/client/cmd/tessaline/ui/support_beta_list_windows.h"
#include "vpn/client/cmd/tessaline/ui/support_checks_windows.h"
#include "vpn/client/cmd/tessaline/ui/theme_restart_windows.h"
#include "vpn/client/cmd/tessaline/ui/theme_windows.h"
#include "vpn/client/cmd/tessaline/ui/tray_windows.h"
#include "vpn/client/cmd/tessaline/ui/update_action_windows.h"
#include "vpn/client/cmd/tessaline/ui/widget_style_windows.h"
#include "vpn/client/cmd/tessaline/ui/window_handle_windows.h"

namespace tessaline {
namespace {

// A constant, so the brand text keeps this colour in either theme.
constexpr colorRef kSidebarBrandColor = rgbColor(0xF1, 0xF5, 0xF9);

// The application icon in a fixed square, scaled down to fit.
QLabel* iconBox(const QIcon& icon, int side, colorRef background) {
  auto* label = new QLabel();
  label->setFixedSize(side, side);
  label->setAlignment(Qt::AlignCenter);
  label->setPixmap(icon.pixmap(side, side));
  paintBackground(label, background);
  return label;
}

void focus(QWidget* w) {
  if (w) w->setFocus(Qt::OtherFocusReason);
}

QWidget* buildBrandRow(clientUI& ui) {
  QWidget* row = container(headerColor);
  auto* box = boxOf<QHBoxLayout>(row, 5, 0, 0, 14, 9);
  box->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  box->addWidget(iconBox(ui.appIcon, 30, headerColor));
  QWidget* name = container(headerColor);
  name->setMinimumWidth(122);
  auto* column = boxOf<QVBoxLayout>(name, 0, 0, 0, 0, 6);
  column->addWidget(plainLabel("Korvestane VPN", kSidebarBrandColor, 10, true));
  box->addWidget(name);
  return row;
}

QComboBox* buildThemeChooser(clientUI& ui) {
  auto* chooser = new QComboBox();
  paintWindowInput(chooser);
  for (std::string_view item : kThemeModeItems) chooser->addItem(qtText(std::string(item)));
  // The stored mode is normalised before it is turned into an index. No handler is attached yet,
  // so this selection does not count as a choice by the user.
  chooser->setCurrentIndex(themeModeIndex(normalizeThemeMode(ui.settings.Theme)));
  return chooser;
}

// Hands the chooser back through the reference because its handler is connected only once the
// whole window exists.
QWidget* buildSidebar(clientUI& ui, QComboBox*& themeChooser) {
  QWidget* bar = container(headerColor);
  // Equal minimum and maximum pin the width at 196, so a wider window gives all of the extra room
  // to the content column.
  bar->setMinimumWidth(196);
  bar->setMaximumWidth(196);
  auto* column = boxOf<QVBoxLayout>(bar, 14, 16, 14, 16, 7);
  column->addWidget(buildBrandRow(ui));
  // The target is the address of the ui field for the item, or null where nothing needs to reach
  // the item later. The actions capture ui alone and none of the locals here, since they run long
  // after this function has returned.
  auto item = [&](betaNavItem** target, const char* text, bool selected,
                  std::function<void()> action) {
    column->addWidget(new betaNavItem(ui, target, text, selected, std::move(action)));
  };
  // The sidebar is built before the content, so the power button and the server list do not exist
  // yet. The lambdas read their fields at the click, not now, and focus() ignores a null one.
  item(nullptr, "◉   Подключение", true, [&ui] { focus(ui.powerWidget); });
  item(nullptr, "◎   Серверы", false, [&ui] { focus(ui.serverCombo); });
  item(nullptr, "↗   Маршрутизация", false, [&ui] { openSettings(ui); });
  item(&ui.betaSpeedTestNav, "◴   Диагностика связи", false, [&ui] { openSpeedTestDialog(ui); });
  item(&ui.betaAccountNav, "○   Аккаунт", false, [&ui] { openAccountPage(ui); });
  // Opens no dialog: it starts a check for support updates and moves the focus to the ticket list
  // in the connection card.
  item(&ui.betaSupportNav, "?   Поддержка", false, [&ui] {
    checkSupportUpdatesAsync(ui);
    focus(ui.betaTicketList);
  });
  item(&ui.betaSettingsNav, "⚙   Настройки", false, [&ui] { openSettings(ui); });
  // The stretch takes the spare height and so pushes the theme chooser to the bottom of the bar.
  column->addStretch(1);
  themeChooser = buildThemeChooser(ui);
  column->addWidget(themeChooser);
  return bar;
}

QWidget* buildStatusCard(clientUI& ui) {
  QWidget* card = container(surfaceColor);
  // At least the card's height: a detail that wraps makes it taller rather
  // than losing its second line.
  card->setMinimumHeight(78);
  auto* row = boxOf<QHBoxLayout>(card, 18, 12, 18, 12, 12);
  row->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  QWidget* text = container(surfaceColor);
  auto* column = boxOf<QVBoxLayout>(text, 0, 0, 0, 0, 3);
  ui.statusTitle = plainLabel("VPN выключен", textColor, 16, true);
  ui.statusDetail = wrappingLabel("Подключение не активно", mutedTextColor, 9);
  ui.statusDetail->setMinimumWidth(560);
  column->addWidget(ui.statusTitle);
  column->addWidget(ui.statusDetail);
  // The stretch of 1 lets the text take the spare width, which keeps the indicator at the right
  // edge.
  row->addWidget(text, 1);
  ui.statusIndicator = plainLabel("●", mutedTextColor, 20, true);
  row->addWidget(ui.statusIndicator);
  return card;
}

QWidget* buildUpdateCard(clientUI& ui) {
  // The card has to exist before the action button below, which receives it as an argument.
  ui.updateCard = container(updateCardColor);
  auto* row = boxOf<QHBoxLayout>(ui.updateCard, 16, 8, 16, 8, 8);
  ui.updateLabel = wrappingLabel("", updateCardTextColor, 9);
  ui.updateLabel->setMinimumWidth(560);
  row->addWidget(ui.updateLabel, 1);
  row->addWidget(updateAction(ui, "Обновить", ui.updateCard), 0, Qt::AlignVCenter);
  // Hidden until there is an update to offer; the label has no text before that.
  ui.updateCard->hide();
  return ui.updateCard;
}

QWidget* buildSignInCard(clientUI& ui) {
  ui.authCard = container(surfaceColor);
  auto* column = boxOf<QVBoxLayout>(ui.authCard, 24, 20, 24, 20, 10);
  column->addWidget(plainLabel("Вход в аккаунт", textColor, 14, true));
  QLabel* intro = wrappingLabel(
      "Войдите один раз — список серверов и подписка будут обновляться автоматически.",
      mutedTextColor, 9);
  intro->setMinimumWidth(650);
  column->addWidget(intro);
  column->addLayout(loginGrid(ui, 10));
  // The helper makes the check box and leaves it in ui.rememberCheck, which the next line adds to
  // the column, so the two lines must stay in this order. The sign-in button below works the same
  // way.
  rememberLoginCheck(ui, "Запомнить")->setMinimumWidth(180);
  column->addWidget(ui.rememberCheck);
  loginButton(ui)->setMinimumHeight(38);
  column->addWidget(ui.loginBtn);
  column->addWidget(registrationLink(ui));
  column->addStretch(1);
  return ui.authCard;
}

QWidget* buildBrandColumn(clientUI& ui) {
  QWidget* brand = container(surfaceColor);
  brand->setMinimumWidth(145);
  brand->setMaximumWidth(145);
  auto* column = boxOf<QVBoxLayout>(brand, 0, 0, 0, 0, 4);
  column->setAlignment(Qt::AlignCenter);
  column->addWidget(iconBox(ui.betaBrandIcon, 88, surfaceColor), 0, Qt::AlignCenter);
  column->addWidget(plainLabel("KORVESTANE", textColor, 11, true), 0, Qt::AlignCenter);
  column->addWidget(plainLabel("VPN", mutedTextColor, 9), 0, Qt::AlignCenter);
  return brand;
}

QWidget* buildSelectionColumn(clientUI& ui) {
  QWidget* selection = container(surfaceColor);
  auto* column = boxOf<QVBoxLayout>(selection, 0, 0, 0, 0, 5);
  // Starts empty, like a placeholder for the subscription text; the server hint below does have an
  // initial text.
  ui.subscriptionLabel = wrappingLabel("", mutedTextColor, 9);
  ui.subscriptionLabel->setMinimumWidth(390);
  column->addWidget(ui.subscriptionLabel);
  column->addWidget(plainLabel("Сервер", mutedTextColor, 8));
  column->addWidget(serverSelector(ui));
  ui.serverHint = wrappingLabel("Серверы ещё не загружены", mutedTextColor, 9);
  ui.serverHint->setMinimumWidth(390);
  column->addWidget(ui.serverHint);
  column->addWidget(plainLabel("Протокол", mutedTextColor, 8));
  column->addWidget(protocolSelector(ui));
  return selection;
}

QWidget* buildPowerColumn(clientUI& ui) {
  QWidget* power = container(surfaceColor);
  power->setMinimumWidth(130);
  power->setMaximumWidth(130);
  auto* column = boxOf<QVBoxLayout>(power, 0, 0, 0, 0, 6);
  column->setAlignment(Qt::AlignCenter);
  // The column is passed along as well, so it has to be created before the button.
  column->addWidget(powerAction(ui, power), 0, Qt::AlignCenter);
  ui.powerHint = plainLabel("Подключить VPN", mutedTextColor, 9);
  ui.powerHint->setAlignment(Qt::AlignCenter);
  column->addWidget(ui.powerHint, 0, Qt::AlignCenter);
  return power;
}

QWidget* buildConnectionRow(clientUI& ui) {
  QWidget* row = container(surfaceColor);
  // The height is pinned at 205, so spare height in the card goes to the tickets below instead.
  row->setMinimumHeight(205);
  row->setMaximumHeight(205);
  auto* box = boxOf<QHBoxLayout>(row, 20, 16, 20, 16, 18);
  box->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  box->addWidget(buildBrandColumn(ui));
  // Only this column stretches. At the minimum window width of 980, the sidebar and gap leave 778,
  // the content margins 750, the row margins 710 and the two gaps 674. Without the fixed 145 and
  // 130 beside it, 399 remains, just above the 390 its labels ask for. Widening a side column or a
  // margin by more than 9 breaks that fit.
  box->addWidget(buildSelectionColumn(ui), 1);
  box->addWidget(buildPowerColumn(ui));
  return row;
}

QWidget* buildInfoRow(clientUI& ui) {
  // Kept in ui because the row is shown or hidden by the settings, at the end of creation and not
  // here.
  ui.additionalInfoRow = container(surfaceColor);
  ui.additionalInfoRow->setMinimumHeight(72);
  ui.additionalInfoRow->setMaximumHeight(72);
  auto* row = boxOf<QHBoxLayout>(ui.additionalInfoRow, 18, 12, 18, 10, 10);
  addInfoCells(ui, row, 128);
  row->addStretch(1);
  return ui.additionalInfoRow;
}

QWidget* buildTrafficRow(clientUI& ui) {
  QWidget* traffic = container(surfaceColor);
  traffic->setMinimumHeight(64);
  traffic->setMaximumHeight(64);
  auto* row = boxOf<QHBoxLayout>(traffic, 18, 10, 18, 10, 18);
  // Passes the address of the field, so that the counter can be updated after the cell is built.
  // The two equal stretches in this row share the spare width and spread the three cells out.
  row->addWidget(trafficCell("ПОЛУЧЕНО", &ui.downloadValue, "↓ 0 Б"));
  row->addStretch(1);
  row->addWidget(trafficCell("ОТПРАВЛЕНО", &ui.uploadValue, "↑ 0 Б"));
  row->addStretch(1);
  QWidget* protection = container(surfaceColor);
  auto* column = boxOf<QVBoxLayout>(protection, 0, 0, 0, 0, 2);
  column->addWidget(plainLabel("ЗАЩИТА", mutedTextColor, 8));
  // Shows the protection as the settings stand at build time; the label is kept in ui for later
  // changes.
  ui.protectionValue = wrappingLabel(protectionLabel(ui.settings, ui.settings.killSwitchEnabled()),
                                     textColor, 9, true);
  ui.protectionValue->setMinimumWidth(240);
  column->addWidget(ui.protectionValue);
  row->addWidget(protection);
  return traffic;
}

QWidget* buildTicketsCard(clientUI& ui) {
  QWidget* card = container(surfaceColor);
  auto* column = boxOf<QVBoxLayout>(card, 14, 10, 14, 12, 7);
  auto* header = bareBox<QHBoxLayout>(8);
  header->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  header->addWidget(plainLabel("Мои заявки", textColor, 10, true));
  ui.betaTicketHint = wrappingLabel("Активных заявок пока нет.", mutedTextColor, 9);
  ui.betaTicketHint->setMinimumWidth(390);
  header->addWidget(ui.betaTicketHint, 1);
  ui.betaNewTicketBtn = new QPushButton(qtText("+ Новая заявка"));
  ui.betaNewTicketBtn->setAutoDefault(false);
  QObject::connect(ui.betaNewTicketBtn, &QPushButton::clicked,
                   [&ui] { createBetaSupportTicket(ui); });
  header->addWidget(ui.betaNewTicketBtn);
  column->addLayout(header);
  ui.betaTicketList = new QListWidget();
  ui.betaTicketList->setMinimumHeight(105);
  paintWindowInput(ui.betaTicketList);
  paintControlFrame(ui.betaTicketList);
  // The activated item is not passed on: the handler gets only ui and works from the list's
  // selection.
  QObject::connect(ui.betaTicketList, &QListWidget::itemActivated,
                   [&ui](QListWidgetItem*) { openBetaSelectedTicket(ui); });
  column->addWidget(ui.betaTicketList, 1);
  return card;
}

QWidget* buildConnectionCard(clientUI& ui) {
  // Painted in the window colour, unlike the rows inside it, so the spacing of 10 shows as gaps
  // and each row looks like a card of its own.
  ui.connectionCard = container(windowColor);
  auto* column = boxOf<QVBoxLayout>(ui.connectionCard, 0, 0, 0, 0, 10);
  column->addWidget(buildConnectionRow(ui));
  column->addWidget(buildInfoRow(ui));
  column->addWidget(buildTrafficRow(ui));
  // The one stretching row, so the ticket list grows with the window while the rows above keep
  // their fixed heights.
  column->addWidget(buildTicketsCard(ui), 1);
  // Hidden while the sign-in card is visible: this is the signed-out view. A hidden widget takes
  // no room in a Qt layout.
  ui.connectionCard->hide();
  return ui.connectionCard;
}

QWidget* buildContent(clientUI& ui) {
  QWidget* content = container(windowColor);
  auto* column = boxOf<QVBoxLayout>(content, 14, 14, 14, 14, 10);
  column->addWidget(buildStatusCard(ui));
  column->addWidget(buildUpdateCard(ui));
  column->addWidget(buildSignInCard(ui));
  // Once shown, this card takes the spare height of the column.
  column->addWidget(buildConnectionCard(ui), 1);
  return content;
}

QWidget* buildWindow(clientUI& ui, QComboBox*& themeChooser) {
  // Has no parent, which makes it a top-level window, and it stays hidden until it is shown
  // explicitly. The widgets added to its layouts become its descendants and are deleted with it.
  auto* window = new QWidget();
  window->setWindowTitle(qtText("Korvestane VPN Beta"));
  window->setWindowIcon(ui.appIcon);
  window->setFont(uiFont(9));
  window->setMinimumSize(980, 680);
  window->resize(1120, 760);
  paintBackground(window, windowColor);
  auto* row = boxOf<QHBoxLayout>(window, 0, 0, 0, 0, 6);
  row->addWidget(buildSidebar(ui, themeChooser));
  row->addWidget(buildContent(ui), 1);
  return window;
}

void dropApplicationIcon(clientUI& ui) {
  ui.appIcon = QIcon();
}

}  // namespace

base::Error createBetaWindow(clientUI& ui) {
  // The icons come first because the brand row and the brand column draw them while the window is
  // being built. A failure up to the device icons returns before a widget exists and leaves ui.mw
  // untouched.
  ui.appIcon = applicationIcon(64);
  if (base::Error err = loadHeaderIcons(ui)) {
    dropApplicationIcon(ui);
    return base::wrap("load diagnostic icon", err);
  }
  ui.betaBrandIcon = applicationIcon(96);
  if (base::Error err = loadPowerIcons(ui)) return base::wrap("load power icons", err);
  if (base::Error err = loadDeviceIcons(ui)) return base::wrap("load device icons", err);

  // Filled in by buildSidebar during the next call, and valid from then on.
  QComboBox* themeChooser = nullptr;
  ui.mw = buildWindow(ui, themeChooser);
  attachActionFocusInvalidation(ui);
  // Only from here on is a change of the chooser the user's: the index set
  // while building is not.
  QObject::connect(themeChooser, &QComboBox::currentIndexChanged, ui.mw,
                   [&ui](int index) { applyBetaThemeChoice(ui, themeModeFromIndex(index)); });
  // Needs the information row, so it can run only after the window has been built.
  applyAdditionalInfoVisibility(ui);
  refreshBetaSupportTickets(ui, {});
  // The first two sidebar items are absent because they were created with a null target and have
  // no field. The pointers listed here are used without a check, so each must have been filled
  // during building.
  for (QWidget* w :
       std::initializer_list<QWidget*>{ui.powerWidget, ui.betaSpeedTestNav, ui.betaAccountNav,
                                       ui.betaSupportNav, ui.betaSettingsNav}) {
    w->setCursor(Qt::PointingHandCursor);
  }
  // Both theme calls work on the native window handle and so need the finished window. The second
  // one returns a cleanup, which is kept in ui.
  applyWindowTheme(hwndOf(ui.mw), darkThemeActive);
  ui.listColorCleanup = installDarkListBoxColors(hwndOf(ui.mw));
  // The last step: if it fails, the error is returned with the window already built and stored in
  // ui.mw.
  return createTray(ui);
}

void applyBetaThemeChoice(clientUI& ui, const std::string& mode) {
  const std::string theme = normalizeThemeMode(mode);
  // Both sides are normalised, so choosing the mode already in use neither writes the file nor
  // restarts.
  if (theme == normalizeThemeMode(ui.settings.Theme)) return;
  // Read before ui.settings is replaced below, because the restart depends on comparing the old
  // darkness with the new.
  const bool wasDark = themeModeIsDark(ui.settings.Theme);
  // Works on a copy, so a failed save leaves ui.settings as it was.
  clientSettings changed = ui.settings;
  base::Error err;
  {
    // The routing part may have been stored by a preset synchronisation
    // whose result has not reached this copy yet: it is kept as stored, so
    // choosing a theme never takes a newer routing state back.
    std::lock_guard lock(settingsMu());
    // Load, merge and save happen under one hold of the lock, so no other holder can write in
    // between; hence the unlocked variants. The theme is set after the merge, so the merge cannot
    // undo it. The block ends before the message box, which would otherwise keep the lock while it
    // waits for the user.
    loadedSettings stored = loadClientSettingsUnlocked();
    if (stored.found) changed = mergeRoutingSettings(changed, stored.settings);
    changed.Theme = theme;
    err = saveClientSettingsUnlocked(changed);
  }
  if (err) {
    diagnosticLogf("beta theme choice not saved; theme=%s error=%v", theme, err);
    showMessageBox(ui.mw, "Тема Korvestane", "Не удалось сохранить тему: " + err.message(),
                   boxError);
    return;
  }
  ui.settings = changed;
  // Only a change between light and dark restarts. Moving between two modes that both come out
  // dark, for example, is saved and nothing more.
  if (themeModeIsDark(theme) != wasDark) restartAfterThemeChange(ui, true);
}

}  // namespace tessaline
