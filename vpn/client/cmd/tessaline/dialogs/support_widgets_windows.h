// The pieces the support windows are built of: labels that show their text
// as plain text, buttons that never act on Enter by themselves, edits in the
// input colours, and the file choice of a screenshot.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "vpn/client/cmd/tessaline/ui/theme_windows.h"

class QLabel;
class QPushButton;
class QWidget;

namespace tessaline {

// A one-line label in Segoe UI of the size, bold or not, in the colour.
QLabel* sectionLabel(QWidget* parent, const std::string& text, int points, bool bold,
                     colorRef color);
// A wrapping text label in the dialog's font.
QLabel* textLabel(QWidget* parent, const std::string& text, colorRef color);
QPushButton* pushButton(QWidget* parent, const std::string& text, const char* name);
void paintText(QWidget* widget, colorRef color);
// inputColor behind textColor.
void paintInput(QWidget* widget);

// The path the user chose, none when cancelled, or why the file dialog failed.
base::Result<std::optional<std::string>> chooseScreenshotFile(QWidget* owner);

}  // namespace tessaline
