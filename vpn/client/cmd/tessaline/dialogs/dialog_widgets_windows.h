// The pieces the secondary dialogs are built of, painted from the palette:
// the dialog itself, section labels, notes, buttons that never act as the
// default, selectors and input boxes. Every text is plain text.
#pragma once

#include <string>
#include <string_view>

#include <QString>

#include "vpn/client/cmd/tessaline/ui/theme_windows.h"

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
QDialog* newSecondaryDialog(QWidget* owner, std::string_view title);

QLabel* sectionLabel(std::string_view text, int pointSize, bool bold);
// A wrapping note in mutedTextColor, at least minWidth wide (0: no minimum).
QLabel* noteLabel(std::string_view text, int minWidth);
QLabel* mutedLabel(std::string_view text);
QPushButton* dialogButton(std::string_view text, int minWidth);
QCheckBox* dialogCheckBox(std::string_view text);
// A selector on inputColor.
QComboBox* dialogComboBox();
// A row on windowColor with a horizontal layout; its layout is returned.
QBoxLayout* buttonRow(QWidget* parent, QWidget*& row);

// Paints a container's background with the colour.
void fillBackground(QWidget* widget, colorRef colour);

QString qtext(std::string_view utf8);
std::string utf8(const QString& text);

}  // namespace tessaline
