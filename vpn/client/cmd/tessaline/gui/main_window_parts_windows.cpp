/*
 * Creates, styles and wires the widgets the main windows place. Most functions make a widget,
 * store its pointer in the clientUI field through which other code reaches it, and return it
 * without a parent, so the caller must put it into a layout that takes ownership. State flows in
 * first: the remembered login and the stored settings must be loaded into the clientUI before
 * these functions run, as they are read once here. Handlers hold the clientUI by reference, so it
 * must outlive the widgets.
 */
#include "vpn/client/cmd/tessaline/gui/main_window_parts_windows.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

#include "vpn/client/cmd/tessaline/account/protected_files.h"
#include "vpn/client/cmd/tessaline/dialogs/dialog_entries_windows.h"
#include "vpn/client/cmd/tessaline/ui/controller_windows.h"
#include "vpn/client/cmd/tessaline/ui/signin_windows.h"
#include "vpn/client/cmd/tessaline/ui/status_windows.h"
#include "vpn/client/cmd/tessaline/ui/widget_style_windows.h"

namespace tessaline {

QWidget* container(colorRef background) {
  auto* w = new QWidget();
  paintBackground(w, background);
  return w;
}

// The brand's shield in the accent colour, drawn on a 64-unit grid scaled to
// the side, so every size is sharp.
QIcon applicationIcon(int side) {
  QPixmap pixmap(side, side);
  // A new pixmap holds undefined pixels; clearing it first keeps the area outside the shield
  // transparent.
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  // At side 32 the scale is 0.5, so the shield's tip at (32, 60) lands on (16, 30). Dividing by
  // 64.0 matters: an integer division would give 0 for each side below 64.
  p.scale(side / 64.0, side / 64.0);
  QPainterPath shield;
  shield.moveTo(32, 4);
  shield.lineTo(56, 13);
  shield.cubicTo(56, 38, 46, 52, 32, 60);
  // Mirrors the curve above about x = 32: 56 becomes 8 and 46 becomes 18. Closing the path then
  // draws the top left edge back to (32, 4).
  shield.cubicTo(18, 52, 8, 38, 8, 13);
  shield.closeSubpath();
  p.fillPath(shield, toQColor(accentColor));
  // The width is in grid units and scales too, to 2.5 pixels at side 32. Round caps hide the seam
  // at (29, 40), where two separate lines meet.
  p.setPen(QPen(Qt::white, 5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.drawLine(QPointF(22, 32), QPointF(29, 40));
  p.drawLine(QPointF(29, 40), QPointF(43, 24));
  // Painting ends before the pixmap is copied into the icon, since a pixmap must not be copied
  // while a painter is active on it.
  p.end();
  return QIcon(pixmap);
}

QGridLayout* loginGrid(clientUI& ui, int spacing) {
  auto* grid = new QGridLayout();
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setSpacing(spacing);
  ui.nameEdit = new QLineEdit(qtText(ui.remembered.name));
  ui.nameEdit->setPlaceholderText(qtText("Имя пользователя"));
  paintWindowInput(ui.nameEdit);
  paintControlFrame(ui.nameEdit);
  ui.passEdit = new QLineEdit(qtText(ui.remembered.password));
  ui.passEdit->setEchoMode(QLineEdit::Password);
  ui.passEdit->setPlaceholderText(qtText("Пароль"));
  paintWindowInput(ui.passEdit);
  paintControlFrame(ui.passEdit);
  grid->addWidget(plainLabel("Логин", mutedTextColor, 9), 0, 0);
  grid->addWidget(ui.nameEdit, 0, 1);
  grid->addWidget(plainLabel("Пароль", mutedTextColor, 9), 1, 0);
  grid->addWidget(ui.passEdit, 1, 1);
  return grid;
}

QCheckBox* rememberLoginCheck(clientUI& ui, const std::string& text) {
  ui.rememberCheck = new QCheckBox(qtText(text));
  ui.rememberCheck->setChecked(ui.hasRemembered);
  paintWindowInput(ui.rememberCheck);
  paintCheckBoxFrame(ui.rememberCheck);
  // Ticking the box stores nothing here; the handler acts only on the change to unchecked.
  QObject::connect(ui.rememberCheck, &QCheckBox::toggled, [](bool checked) {
    if (!checked) clearRememberedLogin();
  });
  return ui.rememberCheck;
}

QPushButton* loginButton(clientUI& ui) {
  ui.loginBtn = new QPushButton(qtText("Войти и получить серверы"));
  // Keeps Enter from pressing this button by default should it sit in a dialog.
  ui.loginBtn->setAutoDefault(false);
  ui.loginBtn->setFont(uiFont(10, true));
  QObject::connect(ui.loginBtn, &QPushButton::clicked, [&ui] { beginAuthentication(ui, false); });
  return ui.loginBtn;
}

QLabel* registrationLink(clientUI& ui) {
  // The one link of the card; its text is ours, so rich text is safe here.
  auto* link = new QLabel(QStringLiteral("<a href=\"register\" style=\"color: %1\">%2</a>")
                              .arg(toQColor(accentColor).name(), qtText("Зарегистрироваться")));
  link->setTextFormat(Qt::RichText);
  link->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
  link->setAlignment(Qt::AlignCenter);
  link->setFont(uiFont(9));
  // The label does not open links itself by default, so a click or key press arrives here with the
  // href text, "register".
  QObject::connect(link, &QLabel::linkActivated, [&ui](const QString& id) {
    if (id == QStringLiteral("register")) openRegistrationDialog(ui);
  });
  return link;
}

QComboBox* serverSelector(clientUI& ui) {
  ui.serverCombo = new QComboBox();
  paintWindowInput(ui.serverCombo);
  // Connected while the list is still empty: adding the first server later moves the index from -1
  // to 0 and so runs onSelectionChanged too, unless signals are blocked.
  QObject::connect(ui.serverCombo, &QComboBox::currentIndexChanged,
                   [&ui](int) { onSelectionChanged(ui); });
  return ui.serverCombo;
}

QComboBox* protocolSelector(clientUI& ui) {
  ui.protocolCombo = new QComboBox();
  paintWindowInput(ui.protocolCombo);
  for (auto label : protocolModeLabels) ui.protocolCombo->addItem(qtText(std::string(label)));
  // The items were added in the order of protocolModeLabels, and protocolModeIndex must follow the
  // same order for the right one to be selected.
  ui.protocolCombo->setCurrentIndex(
      protocolModeIndex(normalizeProtocolMode(ui.settings.effectiveProtocolMode())));
  // Connected last on purpose: adding the first item and restoring the stored mode also change the
  // index, and would run onSelectionChanged during the build.
  QObject::connect(ui.protocolCombo, &QComboBox::currentIndexChanged,
                   [&ui](int) { onSelectionChanged(ui); });
  return ui.protocolCombo;
}

void addInfoCells(clientUI& ui, QBoxLayout* row, int width) {
  // Each cell fills one of infoCell's two value slots and passes null for the other.
  row->addWidget(
      infoCell(&ui.externalIPCell, width, "ВНЕШНИЙ IP", &ui.externalIPValue, nullptr, "—"));
  row->addWidget(
      infoCell(&ui.providerIPCell, width, "IP ПРОВАЙДЕРА", &ui.providerIPValue, nullptr, "—"));
  row->addWidget(
      infoCell(&ui.sessionTimeCell, width, "ВРЕМЯ СЕССИИ", &ui.durationValue, nullptr, "00:00:00"));
  row->addWidget(infoCell(&ui.serverInfoCell, width, "СЕРВЕР", nullptr, &ui.serverValue, "—"));
  row->addWidget(infoCell(&ui.locationInfoCell, width, "ЛОКАЦИЯ", nullptr, &ui.locationValue, "—"));
}

// The value pointer must not be null, as it is written unchecked. The label it receives belongs to
// the cell and dies with it.
QWidget* trafficCell(const std::string& caption, QLabel** value, const std::string& initial) {
  QWidget* cell = container(surfaceColor);
  auto* column = boxOf<QVBoxLayout>(cell, 0, 0, 0, 0, 2);
  column->addWidget(plainLabel(caption, mutedTextColor, 8));
  *value = plainLabel(initial, textColor, 12, true);
  column->addWidget(*value);
  return cell;
}

}  // namespace tessaline
