// How the client's widgets take the palette: every container paints its own
// background, texts take their colour and the "Segoe UI" font of their size,
// and every text shows as plain text.
#pragma once

#include <string>

#include <QFont>
#include <QString>

#include "vpn/client/cmd/tessaline/ui/theme_windows.h"

class QLabel;
class QWidget;

namespace tessaline {

QString qtText(const std::string& text);
std::string fromQtText(const QString& text);

QFont uiFont(double points, bool bold = false);
void paintBackground(QWidget* w, colorRef color);
void paintText(QWidget* w, colorRef color);
// Edits, lists and selectors on inputColor in textColor, in the window's font.
void paintWindowInput(QWidget* w);
// A text box, list or bar whose frame shows on the window and on a card in
// both palettes, with its focus ring (and selection) in the accent colour.
void paintControlFrame(QWidget* control);
// A check box whose empty square shows on the window and on a card in both
// palettes.
void paintCheckBoxFrame(QWidget* box);

// A one-line label, or (wrapping) a text label, of plain text.
QLabel* plainLabel(const std::string& text, colorRef color, double points, bool bold = false);
QLabel* wrappingLabel(const std::string& text, colorRef color, double points, bool bold = false);

}  // namespace tessaline
