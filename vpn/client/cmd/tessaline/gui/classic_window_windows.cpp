/*
 * Builds the classic main window: a header band with four actions above a column of status,
 * update, sign-in, connection and traffic cards. The builders return containers that their callers
 * place in layouts, and they leave the widgets that change later in clientUI, largely in the same
 * fields the beta window fills, so shared code can serve either window. Icons are loaded before a
 * widget is made, and the steps that need the finished window follow once ui.mw is set. The
 * account page opened from the header is available only when servers are loaded.
 */
#include "vpn/client/cmd/tessaline/gui/classic_window_windows.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

#include "base/format.h"
#include "tessaline/build_config.h"
#include "vpn/client/cmd/tessaline/account/protected_files.h"
#include "vpn/client/cmd/tessaline/dialogs/dialog_entries_windows.h"
#include "vpn/client/cmd/tessaline/gui/main_window_parts_windows.h"
#include "vpn/client/cmd/tessaline/routing/traffic_policy.h"
#include "vpn/client/cmd/tessaline/ui/controller_windows.h"
#include "vpn/client/cmd/tessaline/ui/desktop_dialogs_windows.h"
#include "vpn/client/cmd/tessaline/ui/deviceicons_windows.h"
#include "vpn/client/cmd/tessaline/ui/headercontrols_windows.h"
#include "vpn/client/cmd/tessaline/ui/headericons_windows.h"
#include "vpn/client/cmd/tessaline/ui/powerbutton_windows.h"
#include "vpn/client/cmd/tessaline/ui/powericons_windows.h"
#include "vpn/client/cmd/tessaline/ui/signin_windows.h"
#include "vpn/client/cmd/tessaline/ui/status_windows.h"
#include "vpn/client/cmd/tessaline/ui/tray_windows.h"
#include "vpn/client/cmd/tessaline/ui/update_action_windows.h"
#include "vpn/client/cmd/tessaline/ui/widget_style_windows.h"

namespace tessaline {
namespace {

// Constants, so the brand and the tagline look the same in either theme.
constexpr colorRef kBrandColor = rgbColor(0xFF, 0xFF, 0xFF);
constexpr colorRef kTaglineColor = rgbColor(0x93, 0xC5, 0xFD);

// The accent colour filled flat, the way the sign-in button stands out in
// either theme; white text, and the muted colour while it is disabled.
QString accentButtonStyle() {
  // The colours are written into the string at the time of the call, so a button styled earlier
  // does not follow a later change of them. While disabled, the muted colour is the background and
  // the surface colour the text.
  return QStringLiteral(
             "QPushButton { background-color: %1; color: #FFFFFF; border: none; border-radius: "
             "4px; }"
             "QPushButton:disabled { background-color: %2; color: %3; }")
      .arg(toQColor(accentColor).name(), toQColor(mutedTextColor).name(),
           toQColor(surfaceColor).name());
}

// A square action of the header: 52 x 52, with a tool tip and the same
// accessible name, acting on a release of the left button.
headerButton* headerAction(clientUI& ui, headerPainter painter, const std::string& name,
                           std::function<void(clientUI&)> action) {
  // Created without a parent; adding it to the header's layout gives it one, and with that an
  // owner.
  auto* button = new headerButton(ui, std::move(painter), name, nullptr);
  button->setMinimumSize(52, 52);
  button->setMaximumSize(52, 52);
  button->setCursor(Qt::PointingHandCursor);
  // Copies the action, since the parameter is gone by the time of a click, but keeps ui by
  // reference, so ui must outlive the button.
  button->onLeftButtonUp = [&ui, action] { action(ui); };
  return button;
}

QWidget* buildHeader(clientUI& ui) {
  QWidget* band = container(headerColor);
  // Pinned at 126. The margins of 24 and 22 leave 80, enough for the 52 high buttons.
  band->setMinimumHeight(126);
  band->setMaximumHeight(126);
  auto* row = boxOf<QHBoxLayout>(band, 34, 24, 26, 22, 8);

  QWidget* brand = container(headerColor);
  auto* column = boxOf<QVBoxLayout>(brand, 0, 0, 0, 0, 5);
  QWidget* brandRow = container(headerColor);
  auto* brandBox = boxOf<QHBoxLayout>(brandRow, 0, 0, 0, 0, 16);
  brandBox->addWidget(plainLabel("Korvestane", kBrandColor, 22, true));
  brandBox->addWidget(plainLabel(std::string("v") + build::kClientVersion, versionTextColor, 10));
  column->addWidget(brandRow);
  column->addWidget(plainLabel("Безопасное подключение для Windows", kTaglineColor, 10));
  row->addWidget(brand);
  // Takes the spare width, so the brand stays on the left and the four actions on the right.
  row->addStretch();
  ui.speedTestBtn = headerAction(ui, paintSpeedTestButton, "Диагностика скорости и качества связи",
                                 openSpeedTestDialog);
  ui.accountBtn = headerAction(ui, paintAccountButton, "Аккаунт", openAccountPage);
  ui.supportBtn = headerAction(ui, paintSupportButton, "Техническая поддержка", openSupportDialog);
  ui.settingsBtn = headerAction(ui, paintSettingsButton, "Настройки", openSettings);
  // The casts give the braced list one element type, without which the loop could not deduce it,
  // and the order of the list is the order on screen.
  for (QWidget* b : {static_cast<QWidget*>(ui.speedTestBtn), static_cast<QWidget*>(ui.accountBtn),
                     static_cast<QWidget*>(ui.supportBtn), static_cast<QWidget*>(ui.settingsBtn)}) {
    row->addWidget(b);
  }
  return band;
}

QWidget* buildClassicStatusCard(clientUI& ui) {
  QWidget* card = container(surfaceColor);
  // Lets the card vary by only 10 in height, so spare height in the window does not stretch it.
  card->setMinimumHeight(205);
  card->setMaximumHeight(215);
  auto* column = boxOf<QVBoxLayout>(card, 28, 24, 28, 20, 11);

  auto* statusRow = new QHBoxLayout();
  statusRow->setContentsMargins(0, 0, 0, 0);
  statusRow->setSpacing(12);
  auto* text = new QVBoxLayout();
  text->setContentsMargins(0, 0, 0, 0);
  text->setSpacing(5);
  ui.statusTitle = plainLabel("VPN выключен", textColor, 18, true);
  ui.statusDetail = wrappingLabel("Подключение не активно", mutedTextColor, 9);
  ui.statusDetail->setMinimumWidth(500);
  text->addWidget(ui.statusTitle);
  text->addWidget(ui.statusDetail);
  statusRow->addLayout(text);
  // Keeps the indicator at the right edge however short the status text is.
  statusRow->addStretch();
  ui.statusIndicator = plainLabel("●", mutedTextColor, 25, true);
  statusRow->addWidget(ui.statusIndicator);
  column->addLayout(statusRow);

  // The cells sit in a container of their own so that the settings can show or hide the whole row
  // at once, which happens at the end of creation.
  ui.additionalInfoRow = container(surfaceColor);
  auto* cells = boxOf<QHBoxLayout>(ui.additionalInfoRow, 0, 0, 0, 0, 8);
  cells->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  addInfoCells(ui, cells, 122);
  column->addWidget(ui.additionalInfoRow);

  auto* protection = new QGridLayout();
  protection->setContentsMargins(0, 0, 0, 0);
  protection->setSpacing(12);
  protection->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  QLabel* caption = plainLabel("ЗАЩИТА", mutedTextColor, 8, true);
  caption->setMinimumWidth(68);
  // Describes the protection by the settings at build time; the label is kept in ui so that it can
  // change later.
  ui.protectionValue = wrappingLabel(protectionLabel(ui.settings, ui.settings.killSwitchEnabled()),
                                     textColor, 9, true);
  ui.protectionValue->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  protection->addWidget(caption, 0, 0);
  protection->addWidget(ui.protectionValue, 0, 1);
  column->addLayout(protection);
  return card;
}

QWidget* buildClassicUpdateCard(clientUI& ui) {
  // Assigned before the action button is made, because the button receives the card as an
  // argument.
  ui.updateCard = container(updateCardColor);
  auto* row = boxOf<QHBoxLayout>(ui.updateCard, 22, 12, 22, 12, 8);
  ui.updateLabel = wrappingLabel("", updateCardTextColor, 9, true);
  ui.updateLabel->setMinimumWidth(480);
  row->addWidget(ui.updateLabel, 1);
  row->addWidget(updateAction(ui, "Запустить обновление", ui.updateCard), 0, Qt::AlignVCenter);
  // Stays out of the layout until an update is offered, and has no text before then.
  ui.updateCard->hide();
  return ui.updateCard;
}

QWidget* buildClassicSignInCard(clientUI& ui) {
  ui.authCard = container(surfaceColor);
  auto* column = boxOf<QVBoxLayout>(ui.authCard, 22, 17, 22, 18, 9);
  column->addWidget(plainLabel("ВХОД В АККАУНТ", mutedTextColor, 8, true));

  column->addLayout(loginGrid(ui, 9));
  column->addWidget(rememberLoginCheck(ui, "Запомнить меня на этом компьютере"));

  QLabel* note = wrappingLabel(
      "Данные входа шифруются средствами Windows и доступны только вашей учётной записи.",
      mutedTextColor, 9);
  note->setMinimumWidth(600);
  column->addWidget(note);

  // The helper makes the button and stores it in ui.loginBtn, which the following lines style and
  // add, so this call has to come first.
  loginButton(ui)->setMinimumHeight(36);
  ui.loginBtn->setStyleSheet(accentButtonStyle());
  column->addWidget(ui.loginBtn);
  column->addWidget(registrationLink(ui));
  return ui.authCard;
}

QWidget* buildClassicSelectionColumn(clientUI& ui) {
  QWidget* selection = container(surfaceColor);
  auto* column = boxOf<QVBoxLayout>(selection, 0, 0, 0, 0, 8);
  ui.subscriptionLabel = wrappingLabel("", mutedTextColor, 9);
  ui.subscriptionLabel->setMinimumWidth(430);
  column->addWidget(ui.subscriptionLabel);
  column->addWidget(plainLabel("Сервер", mutedTextColor, 9));
  column->addWidget(serverSelector(ui));
  ui.serverHint = wrappingLabel("Серверы ещё не загружены", mutedTextColor, 9);
  ui.serverHint->setMinimumWidth(430);
  column->addWidget(ui.serverHint);
  column->addWidget(plainLabel("Протокол", mutedTextColor, 9));
  column->addWidget(protocolSelector(ui));
  return selection;
}

QWidget* buildClassicPowerColumn(clientUI& ui) {
  QWidget* power = container(surfaceColor);
  // The fixed width leaves all of the extra width to the selection column beside it.
  power->setMinimumWidth(145);
  power->setMaximumWidth(145);
  power->setMinimumHeight(155);
  auto* column = boxOf<QVBoxLayout>(power, 0, 0, 0, 0, 1);
  column->setAlignment(Qt::AlignCenter);
  powerButton* button = powerAction(ui, power);
  // The cursor is set here on the button itself, while the beta window sets it in a loop after
  // building.
  button->setCursor(Qt::PointingHandCursor);
  column->addWidget(button, 0, Qt::AlignCenter);
  ui.powerHint = plainLabel("Подключить VPN", mutedTextColor, 9);
  ui.powerHint->setAlignment(Qt::AlignCenter);
  column->addWidget(ui.powerHint, 0, Qt::AlignCenter);
  return power;
}

QWidget* buildClassicConnectionCard(clientUI& ui) {
  ui.connectionCard = container(surfaceColor);
  ui.connectionCard->setMinimumHeight(225);
  auto* column = boxOf<QVBoxLayout>(ui.connectionCard, 28, 18, 24, 16, 8);
  column->addWidget(plainLabel("ПОДКЛЮЧЕНИЕ", mutedTextColor, 9, true));
  auto* row = new QHBoxLayout();
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(24);
  // At the minimum window width of 760, the body margins leave 696, the card margins 644 and the
  // gap 620. Without the 145 of the power column, 475 remains for the selection, above the 430 its
  // labels ask for.
  row->addWidget(buildClassicSelectionColumn(ui), 1);
  row->addWidget(buildClassicPowerColumn(ui));
  column->addLayout(row);
  // Hidden at first while the sign-in card is visible, so the window opens in its signed-out view.
  ui.connectionCard->hide();
  return ui.connectionCard;
}

QWidget* buildClassicTrafficRow(clientUI& ui) {
  QWidget* traffic = container(surfaceColor);
  // The body's side margins of 32 leave 696 at the minimum window width, so a minimum of 680 fits
  // without forcing the window wider.
  traffic->setMinimumSize(680, 88);
  auto* row = boxOf<QHBoxLayout>(traffic, 28, 16, 28, 15, 28);
  row->addWidget(trafficCell("ПОЛУЧЕНО", &ui.downloadValue, "↓ 0 Б"));
  row->addStretch();
  row->addWidget(trafficCell("ОТПРАВЛЕНО", &ui.uploadValue, "↑ 0 Б"));
  return traffic;
}

QWidget* buildBody(clientUI& ui) {
  QWidget* body = container(windowColor);
  auto* column = boxOf<QVBoxLayout>(body, 32, 24, 32, 18, 14);
  column->addWidget(buildClassicStatusCard(ui));
  column->addWidget(buildClassicUpdateCard(ui));
  column->addWidget(buildClassicSignInCard(ui));
  column->addWidget(buildClassicConnectionCard(ui));
  column->addWidget(buildClassicTrafficRow(ui));
  QLabel* footnote = wrappingLabel("Маршрутизация трафика и Kill Switch управляются в настройках.",
                                   mutedTextColor, 9);
  footnote->setAlignment(Qt::AlignCenter);
  footnote->setMinimumWidth(600);
  column->addWidget(footnote);
  // Collects the height left over below the footnote, which keeps the cards together at the top of
  // the body.
  column->addStretch();
  return body;
}

}  // namespace

base::Error createClassicWindow(clientUI& ui) {
  // The icons are loaded before a widget is created, so a failure in one of these four lines
  // returns with ui.mw untouched and no window to tear down.
  ui.appIcon = applicationIcon(64);
  if (base::Error err = loadHeaderIcons(ui)) return base::errorf("load header icons: %w", err);
  if (base::Error err = loadPowerIcons(ui)) return base::errorf("load power icons: %w", err);
  if (base::Error err = loadDeviceIcons(ui)) return base::errorf("load device icons: %w", err);
  auto* window = new QWidget();
  window->setWindowTitle(qtText("Korvestane VPN"));
  window->setWindowIcon(ui.appIcon);
  window->setFont(uiFont(9));
  window->setMinimumSize(760, 760);
  window->resize(820, 850);
  paintBackground(window, windowColor);
  auto* column = new QVBoxLayout(window);
  column->setContentsMargins(0, 0, 0, 0);
  column->addWidget(buildHeader(ui));
  // The body takes the stretch, since the header has a fixed height.
  column->addWidget(buildBody(ui), 1);
  // Set before the calls below, which get only ui and so can find the window only through it.
  ui.mw = window;
  attachActionFocusInvalidation(ui);
  applyAdditionalInfoVisibility(ui);
  // Comes last; an error here is returned although the window is already built and stored.
  return createTray(ui);
}

void openAccountPage(clientUI& ui) {
  // A loaded server list stands for being signed in. With an empty one, the account page is not
  // opened and the user is asked to sign in first. The beta sidebar uses this same check.
  if (!ui.servers.empty()) {
    beginOpenAccount(ui);
    return;
  }
  showMessageBox(ui.mw, "Аккаунт", "Сначала войдите в аккаунт.", boxInformation);
}

}  // namespace tessaline
