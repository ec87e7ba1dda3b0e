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

#include "tessaline/build_config.h"
#include "vpn/client/cmd/tessaline/account/protected_files.h"
#include "vpn/client/cmd/tessaline/dialogs/dialog_entries_windows.h"
#include "vpn/client/cmd/tessaline/routing/traffic_policy.h"
#include "vpn/client/cmd/tessaline/ui/controller_windows.h"
#include "vpn/client/cmd/tessaline/ui/message_box_windows.h"
#include "vpn/client/cmd/tessaline/ui/signin_windows.h"
#include "vpn/client/cmd/tessaline/ui/status_windows.h"
#include "vpn/client/cmd/tessaline/ui/tray_windows.h"
#include "vpn/client/cmd/tessaline/ui/widget_style_windows.h"

namespace tessaline {
namespace {

constexpr colorRef kBrandColor = rgbColor(0xFF, 0xFF, 0xFF);
constexpr colorRef kTaglineColor = rgbColor(0x93, 0xC5, 0xFD);

QWidget* container(colorRef background) {
  auto* w = new QWidget();
  paintBackground(w, background);
  return w;
}

template <class Box>
Box* boxOf(QWidget* w, int left, int top, int right, int bottom, int spacing) {
  auto* box = new Box(w);
  box->setContentsMargins(left, top, right, bottom);
  box->setSpacing(spacing);
  return box;
}

void paintInput(QWidget* w) {
  QPalette p = w->palette();
  p.setColor(QPalette::Base, toQColor(inputColor));
  p.setColor(QPalette::Text, toQColor(textColor));
  p.setColor(QPalette::Button, toQColor(inputColor));
  p.setColor(QPalette::ButtonText, toQColor(textColor));
  w->setPalette(p);
  w->setFont(uiFont(9));
}

// The application's own picture: the brand's shield in the accent colour.
QIcon applicationIcon() {
  QPixmap pixmap(64, 64);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath shield;
  shield.moveTo(32, 4);
  shield.lineTo(56, 13);
  shield.cubicTo(56, 38, 46, 52, 32, 60);
  shield.cubicTo(18, 52, 8, 38, 8, 13);
  shield.closeSubpath();
  p.fillPath(shield, toQColor(accentColor));
  p.setPen(QPen(Qt::white, 5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.drawLine(QPointF(22, 32), QPointF(29, 40));
  p.drawLine(QPointF(29, 40), QPointF(43, 24));
  p.end();
  return QIcon(pixmap);
}

// A square action of the header: 52 x 52, with a tool tip and the same
// accessible name.
QWidget* headerAction(const std::string& name) {
  auto* w = container(headerColor);
  w->setMinimumSize(52, 52);
  w->setMaximumSize(52, 52);
  w->setToolTip(qtText(name));
  w->setAccessibleName(qtText(name));
  w->setCursor(Qt::PointingHandCursor);
  return w;
}

QWidget* buildHeader() {
  QWidget* band = container(headerColor);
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
  row->addStretch();
  for (const char* name :
       {"Диагностика скорости и качества связи", "Аккаунт", "Техническая поддержка", "Настройки"}) {
    row->addWidget(headerAction(name));
  }
  return band;
}

QWidget* buildStatusCard(clientUI& ui) {
  QWidget* card = container(surfaceColor);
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
  statusRow->addStretch();
  ui.statusIndicator = plainLabel("●", mutedTextColor, 25, true);
  statusRow->addWidget(ui.statusIndicator);
  column->addLayout(statusRow);

  ui.additionalInfoRow = container(surfaceColor);
  auto* cells = boxOf<QHBoxLayout>(ui.additionalInfoRow, 0, 0, 0, 0, 8);
  cells->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  cells->addWidget(
      infoCell(&ui.externalIPCell, 122, "ВНЕШНИЙ IP", &ui.externalIPValue, nullptr, "—"));
  cells->addWidget(
      infoCell(&ui.providerIPCell, 122, "IP ПРОВАЙДЕРА", &ui.providerIPValue, nullptr, "—"));
  cells->addWidget(
      infoCell(&ui.sessionTimeCell, 122, "ВРЕМЯ СЕССИИ", &ui.durationValue, nullptr, "00:00:00"));
  cells->addWidget(infoCell(&ui.serverInfoCell, 122, "СЕРВЕР", nullptr, &ui.serverValue, "—"));
  cells->addWidget(infoCell(&ui.locationInfoCell, 122, "ЛОКАЦИЯ", nullptr, &ui.locationValue, "—"));
  column->addWidget(ui.additionalInfoRow);

  auto* protection = new QGridLayout();
  protection->setContentsMargins(0, 0, 0, 0);
  protection->setSpacing(12);
  protection->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  QLabel* caption = plainLabel("ЗАЩИТА", mutedTextColor, 8, true);
  caption->setMinimumWidth(68);
  ui.protectionValue = wrappingLabel(protectionLabel(ui.settings, ui.settings.killSwitchEnabled()),
                                     textColor, 9, true);
  ui.protectionValue->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  protection->addWidget(caption, 0, 0);
  protection->addWidget(ui.protectionValue, 0, 1);
  column->addLayout(protection);
  return card;
}

QWidget* buildUpdateCard(clientUI& ui) {
  ui.updateCard = container(updateCardColor);
  auto* row = boxOf<QHBoxLayout>(ui.updateCard, 22, 12, 22, 12, 8);
  ui.updateLabel = wrappingLabel("", updateCardTextColor, 9, true);
  ui.updateLabel->setMinimumWidth(480);
  row->addWidget(ui.updateLabel, 1);
  ui.updateButtonLabel = "Запустить обновление";
  ui.updateCard->hide();
  return ui.updateCard;
}

QWidget* buildSignInCard(clientUI& ui) {
  ui.authCard = container(surfaceColor);
  auto* column = boxOf<QVBoxLayout>(ui.authCard, 22, 17, 22, 18, 9);
  column->addWidget(plainLabel("ВХОД В АККАУНТ", mutedTextColor, 8, true));

  auto* grid = new QGridLayout();
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setSpacing(9);
  ui.nameEdit = new QLineEdit(qtText(ui.remembered.name));
  ui.nameEdit->setPlaceholderText(qtText("Имя пользователя"));
  paintInput(ui.nameEdit);
  ui.passEdit = new QLineEdit(qtText(ui.remembered.password));
  ui.passEdit->setEchoMode(QLineEdit::Password);
  ui.passEdit->setPlaceholderText(qtText("Пароль"));
  paintInput(ui.passEdit);
  grid->addWidget(plainLabel("Логин", mutedTextColor, 9), 0, 0);
  grid->addWidget(ui.nameEdit, 0, 1);
  grid->addWidget(plainLabel("Пароль", mutedTextColor, 9), 1, 0);
  grid->addWidget(ui.passEdit, 1, 1);
  column->addLayout(grid);

  ui.rememberCheck = new QCheckBox(qtText("Запомнить меня на этом компьютере"));
  ui.rememberCheck->setChecked(ui.hasRemembered);
  paintText(ui.rememberCheck, textColor);
  QObject::connect(ui.rememberCheck, &QCheckBox::toggled, [](bool checked) {
    if (!checked) clearRememberedLogin();
  });
  column->addWidget(ui.rememberCheck);

  QLabel* note = wrappingLabel(
      "Данные входа шифруются средствами Windows и доступны только вашей учётной записи.",
      mutedTextColor, 9);
  note->setMinimumWidth(600);
  column->addWidget(note);

  ui.loginBtn = new QPushButton(qtText("Войти и получить серверы"));
  ui.loginBtn->setAutoDefault(false);
  ui.loginBtn->setFont(uiFont(10, true));
  ui.loginBtn->setMinimumHeight(36);
  QPalette p = ui.loginBtn->palette();
  p.setColor(QPalette::Button, toQColor(accentColor));
  p.setColor(QPalette::ButtonText, Qt::white);
  ui.loginBtn->setPalette(p);
  QObject::connect(ui.loginBtn, &QPushButton::clicked, [&ui] { beginAuthentication(ui, false); });
  column->addWidget(ui.loginBtn);

  // The one link of the card; its text is ours, so rich text is safe here.
  auto* link =
      new QLabel(QStringLiteral("<a href=\"register\">%1</a>").arg(qtText("Зарегистрироваться")));
  link->setTextFormat(Qt::RichText);
  link->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
  link->setAlignment(Qt::AlignCenter);
  link->setFont(uiFont(9));
  QObject::connect(link, &QLabel::linkActivated, [&ui](const QString& id) {
    if (id == QStringLiteral("register")) openRegistrationDialog(ui);
  });
  column->addWidget(link);
  return ui.authCard;
}

QWidget* buildSelectionColumn(clientUI& ui) {
  QWidget* selection = container(surfaceColor);
  auto* column = boxOf<QVBoxLayout>(selection, 0, 0, 0, 0, 8);
  ui.subscriptionLabel = wrappingLabel("", mutedTextColor, 9);
  ui.subscriptionLabel->setMinimumWidth(430);
  column->addWidget(ui.subscriptionLabel);
  column->addWidget(plainLabel("Сервер", mutedTextColor, 9));
  ui.serverCombo = new QComboBox();
  paintInput(ui.serverCombo);
  column->addWidget(ui.serverCombo);
  ui.serverHint = wrappingLabel("Серверы ещё не загружены", mutedTextColor, 9);
  ui.serverHint->setMinimumWidth(430);
  column->addWidget(ui.serverHint);
  column->addWidget(plainLabel("Протокол", mutedTextColor, 9));
  ui.protocolCombo = new QComboBox();
  paintInput(ui.protocolCombo);
  for (auto label : protocolModeLabels) ui.protocolCombo->addItem(qtText(std::string(label)));
  ui.protocolCombo->setCurrentIndex(
      protocolModeIndex(normalizeProtocolMode(ui.settings.effectiveProtocolMode())));
  column->addWidget(ui.protocolCombo);
  QObject::connect(ui.serverCombo, &QComboBox::currentIndexChanged,
                   [&ui](int) { onSelectionChanged(ui); });
  QObject::connect(ui.protocolCombo, &QComboBox::currentIndexChanged,
                   [&ui](int) { onSelectionChanged(ui); });
  return selection;
}

QWidget* buildPowerColumn(clientUI& ui) {
  QWidget* power = container(surfaceColor);
  power->setMinimumWidth(145);
  power->setMaximumWidth(145);
  power->setMinimumHeight(155);
  auto* column = boxOf<QVBoxLayout>(power, 0, 0, 0, 0, 1);
  column->setAlignment(Qt::AlignCenter);
  QWidget* button = container(surfaceColor);
  button->setMinimumSize(112, 112);
  button->setMaximumSize(112, 112);
  button->setCursor(Qt::PointingHandCursor);
  column->addWidget(button, 0, Qt::AlignCenter);
  ui.powerHint = plainLabel("Подключить VPN", mutedTextColor, 9);
  ui.powerHint->setAlignment(Qt::AlignCenter);
  column->addWidget(ui.powerHint, 0, Qt::AlignCenter);
  return power;
}

QWidget* buildConnectionCard(clientUI& ui) {
  ui.connectionCard = container(surfaceColor);
  ui.connectionCard->setMinimumHeight(225);
  auto* column = boxOf<QVBoxLayout>(ui.connectionCard, 28, 18, 24, 16, 8);
  column->addWidget(plainLabel("ПОДКЛЮЧЕНИЕ", mutedTextColor, 9, true));
  auto* row = new QHBoxLayout();
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(24);
  row->addWidget(buildSelectionColumn(ui), 1);
  row->addWidget(buildPowerColumn(ui));
  column->addLayout(row);
  ui.connectionCard->hide();
  return ui.connectionCard;
}

QWidget* trafficCell(const std::string& caption, QLabel** value, const std::string& initial) {
  QWidget* cell = container(surfaceColor);
  auto* column = boxOf<QVBoxLayout>(cell, 0, 0, 0, 0, 2);
  column->addWidget(plainLabel(caption, mutedTextColor, 8));
  *value = plainLabel(initial, textColor, 12, true);
  column->addWidget(*value);
  return cell;
}

QWidget* buildTrafficRow(clientUI& ui) {
  QWidget* traffic = container(surfaceColor);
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
  column->addWidget(buildStatusCard(ui));
  column->addWidget(buildUpdateCard(ui));
  column->addWidget(buildSignInCard(ui));
  column->addWidget(buildConnectionCard(ui));
  column->addWidget(buildTrafficRow(ui));
  QLabel* footnote = wrappingLabel("Маршрутизация трафика и Kill Switch управляются в настройках.",
                                   mutedTextColor, 9);
  footnote->setAlignment(Qt::AlignCenter);
  footnote->setMinimumWidth(600);
  column->addWidget(footnote);
  column->addStretch();
  return body;
}

}  // namespace

base::Error createClassicWindow(clientUI& ui) {
  ui.appIcon = applicationIcon();
  auto* window = new QWidget();
  window->setWindowTitle(qtText("Korvestane VPN"));
  window->setWindowIcon(ui.appIcon);
  window->setFont(uiFont(9));
  window->setMinimumSize(760, 760);
  window->resize(820, 850);
  paintBackground(window, windowColor);
  auto* column = new QVBoxLayout(window);
  column->setContentsMargins(0, 0, 0, 0);
  column->addWidget(buildHeader());
  column->addWidget(buildBody(ui), 1);
  ui.mw = window;
  applyAdditionalInfoVisibility(ui);
  return createTray(ui);
}

void openAccountPage(clientUI& ui) {
  if (!ui.servers.empty()) {
    beginOpenAccount(ui);
    return;
  }
  messageBox(ui.mw, "Аккаунт", "Сначала войдите в аккаунт.", boxInformation);
}

}  // namespace tessaline
