/*
 * Gives dialogs their common look: a modal base class with the theme's font and colours, and
 * helpers that make buttons, rows, input lines and status texts to match. The colours are read
 * when a widget is made or a status is set, so a later theme change needs them applied again.
 */
#include "vpn/client/cmd/tessaline/dialogs/dialog_style_windows.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPushButton>

#include "vpn/client/cmd/tessaline/ui/widget_style_windows.h"
#include "vpn/client/cmd/tessaline/ui/window_handle_windows.h"

namespace tessaline {

themedDialog::themedDialog(QWidget* owner, const std::string& title) : QDialog(owner) {
  setWindowTitle(qtText(title));
  setModal(true);
  setFont(uiFont(9));
  paintBackground(this, windowColor);
  paintText(this, textColor);
}

// The base class handles the event first; the window theme is then applied anew after each move,
// as it is after each resize.
void themedDialog::moveEvent(QMoveEvent* event) {
  QDialog::moveEvent(event);
  applyWindowTheme(hwndOf(this), darkThemeActive);
}

void themedDialog::resizeEvent(QResizeEvent* event) {
  QDialog::resizeEvent(event);
  applyWindowTheme(hwndOf(this), darkThemeActive);
}

QPushButton* plainButton(const std::string& text, int minWidth) {
  auto* b = new QPushButton(qtText(text));
  // Inside a QDialog a push button is auto-default unless told otherwise, and Enter could then
  // press it.
  b->setAutoDefault(false);
  b->setDefault(false);
  if (minWidth > 0) b->setMinimumWidth(minWidth);
  QPalette p = b->palette();
  p.setColor(QPalette::Disabled, QPalette::ButtonText, toQColor(mutedTextColor));
  b->setPalette(p);
  return b;
}

// Hands back the row and, through the reference, its layout; the caller adds the widgets and
// places the row, which has no parent yet.
QWidget* windowRow(QHBoxLayout*& layout) {
  auto* row = new QWidget();
  paintBackground(row, windowColor);
  layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(8);
  return row;
}

QLineEdit* dialogLineEdit(bool hidden) {
  auto* e = new QLineEdit();
  QPalette p = e->palette();
  p.setColor(QPalette::Base, toQColor(inputColor));
  p.setColor(QPalette::Text, toQColor(textColor));
  p.setColor(QPalette::PlaceholderText, toQColor(mutedTextColor));
  // A line the user can no longer change reads as such.
  p.setColor(QPalette::Disabled, QPalette::Text, toQColor(mutedTextColor));
  e->setPalette(p);
  paintControlFrame(e);
  // Password mode masks the typed characters on screen; text() still returns them as typed.
  if (hidden) e->setEchoMode(QLineEdit::Password);
  return e;
}

void setStatusLine(QLabel* label, const std::string& text, colorRef color) {
  if (!label) return;
  paintText(label, color);
  label->setText(qtText(text));
  label->update();
}

}  // namespace tessaline
