// The pieces the support windows are built of beside the client's widget
// style: buttons that never act on Enter by themselves, and the file choice
// of a screenshot.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "vpn/client/cmd/tessaline/ui/theme_windows.h"

class QPushButton;
class QWidget;

namespace tessaline {

QPushButton* pushButton(QWidget* parent, const std::string& text, const char* name);

// The path the user chose, none when cancelled, or why the file dialog failed.
base::Result<std::optional<std::string>> chooseScreenshotFile(QWidget* owner);

}  // namespace tessaline
