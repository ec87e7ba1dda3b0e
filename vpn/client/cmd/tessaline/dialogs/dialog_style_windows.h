// Pieces of the account and sign-up dialogs, painted from the palette: the
// dialog that keeps its window theme at every change of its bounds, buttons
// that never act as the default, input lines and the status line.
#pragma once

#include <string>

#include <QDialog>

#include "vpn/client/cmd/tessaline/ui/theme_windows.h"

class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

namespace tessaline {

// Modal over owner, titled, on windowColor, in the 9 pt window font; the
// window theme is applied whenever its bounds change.
class themedDialog : public QDialog {
 public:
  themedDialog(QWidget* owner, const std::string& title);

 protected:
  void moveEvent(QMoveEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
};

QPushButton* plainButton(const std::string& text, int minWidth);
// A row of the dialog on windowColor: no margins, spacing 8.
QWidget* windowRow(QHBoxLayout*& layout);
// On inputColor in textColor; hidden input for passwords.
QLineEdit* dialogLineEdit(bool hidden = false);
// Text and colour change together; nothing when the label is gone.
void setStatusLine(QLabel* label, const std::string& text, colorRef color);

}  // namespace tessaline
