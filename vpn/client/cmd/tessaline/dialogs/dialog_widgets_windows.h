// The pieces the secondary dialogs are built of, painted from the palette:
// the dialog itself with the theme's whole palette, section labels, notes,
// buttons that never act as the default, selectors and button rows.
#pragma once

#include <string>

class QBoxLayout;
class QCheckBox;
class QComboBox;
class QDialog;
class QLabel;
class QPushButton;
class QWidget;

namespace tessaline {

// A dialog owned by owner (modal over it), titled, on windowColor, in the
// dialog font.
QDialog* newSecondaryDialog(QWidget* owner, const std::string& title);

QLabel* sectionLabel(const std::string& text, double points);
// A wrapping note in mutedTextColor, at least minWidth wide (0: no minimum).
QLabel* noteLabel(const std::string& text, int minWidth);
QLabel* mutedLabel(const std::string& text);
QPushButton* dialogButton(const std::string& text, int minWidth);
QCheckBox* dialogCheckBox(const std::string& text);
// A selector on inputColor.
QComboBox* dialogComboBox();
// A row on windowColor with a horizontal layout without margins, spacing 8.
QBoxLayout* buttonRow(QWidget* parent, QWidget*& row);

}  // namespace tessaline
