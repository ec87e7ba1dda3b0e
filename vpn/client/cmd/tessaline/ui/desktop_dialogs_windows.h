// The system's message boxes and file-open dialog as the windows use them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

class QWidget;

namespace tessaline {

// The five styles of the windows' boxes.
constexpr unsigned boxError = 16;            // error icon, OK
constexpr unsigned boxWarning = 48;          // warning icon, OK
constexpr unsigned boxInformation = 64;      // information icon, OK
constexpr unsigned boxQuestion = 33;         // question icon, OK and Cancel
constexpr unsigned boxWarningQuestion = 49;  // warning icon, OK and Cancel

// Modal over the owner's window (none: over no window); true only for OK.
bool showMessageBox(QWidget* owner, std::string_view title, std::string_view text, unsigned style);

// The files the user chose (Windows paths), nullopt when the user
// cancelled, an error when the dialog could not be shown. filter is
// "description|patterns|description|patterns", the first pair preselected;
// the process's current directory stays as it is.
base::Result<std::optional<std::vector<std::string>>> chooseFilesToOpen(QWidget* owner,
                                                                        std::string_view title,
                                                                        std::string_view filter,
                                                                        bool multiSelect);

}  // namespace tessaline
