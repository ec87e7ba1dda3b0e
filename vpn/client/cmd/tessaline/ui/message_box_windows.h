// The system's standard message box over a window of the client: one of the
// five styles the windows use, plain texts, only OK confirms.
#pragma once

#include <string_view>

class QWidget;

namespace tessaline {

inline constexpr unsigned kBoxError = 16;        // error icon, OK
inline constexpr unsigned kBoxWarning = 48;      // warning icon, OK
inline constexpr unsigned kBoxInformation = 64;  // information icon, OK
inline constexpr unsigned kBoxQuestion = 33;     // question icon, OK and Cancel
inline constexpr unsigned kBoxWarningOkCancel = 49;

// Modal over owner (none: over the desktop). True when the user confirmed
// with OK; a box with OK alone is true once it closes.
bool showMessageBox(QWidget* owner, std::string_view title, std::string_view text, unsigned style);

}  // namespace tessaline
