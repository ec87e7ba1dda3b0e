// What the classic and the beta main windows are both built of: painted
// containers and boxes, the application icon, the sign-in controls, the
// server and protocol selectors, the information and traffic cells. Each
// piece is stored in its clientUI field and bound to the same handler in
// either window; the windows only place it.
#pragma once

#include <string>

#include <QIcon>

#include "vpn/client/cmd/tessaline/ui/client_ui_windows.h"
#include "vpn/client/cmd/tessaline/ui/theme_windows.h"

class QBoxLayout;
class QCheckBox;
class QComboBox;
class QGridLayout;
class QLabel;
class QPushButton;
class QWidget;

namespace tessaline {

// A container that paints its own background.
QWidget* container(colorRef background);

// A box of w with the margins (left, top, right, bottom) and the spacing.
template <class Box>
Box* boxOf(QWidget* w, int left, int top, int right, int bottom, int spacing) {
  auto* box = new Box(w);
  box->setContentsMargins(left, top, right, bottom);
  box->setSpacing(spacing);
  return box;
}
// A nested box without margins.
template <class Box>
Box* bareBox(int spacing) {
  auto* box = new Box();
  box->setContentsMargins(0, 0, 0, 0);
  box->setSpacing(spacing);
  return box;
}

// The application's own picture (icon resource 2), drawn at side x side.
QIcon applicationIcon(int side);

// The "Логин" and "Пароль" rows with nameEdit and passEdit: cue texts, the
// password mode and the remembered values.
QGridLayout* loginGrid(clientUI& ui, int spacing);
// rememberCheck: checked when a login is remembered; unchecking it forgets
// the stored login at once.
QCheckBox* rememberLoginCheck(clientUI& ui, const std::string& text);
// loginBtn "Войти и получить серверы", 10 pt bold, starting the sign-in.
QPushButton* loginButton(clientUI& ui);
// The centred link "Зарегистрироваться", opening the registration.
QLabel* registrationLink(clientUI& ui);

// serverCombo (empty) and protocolCombo (the four protocols, the stored one
// current), both running onSelectionChanged.
QComboBox* serverSelector(clientUI& ui);
QComboBox* protocolSelector(clientUI& ui);

// The five information cells, in their order, each width wide.
void addInfoCells(clientUI& ui, QBoxLayout* row, int width);
// A caption (8 pt) over a value (12 pt bold).
QWidget* trafficCell(const std::string& caption, QLabel** value, const std::string& initial);

}  // namespace tessaline
