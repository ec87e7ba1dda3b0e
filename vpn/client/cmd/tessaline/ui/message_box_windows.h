// The system's standard message boxes, by the style numbers of the house:
// 16 error, 48 warning, 64 information (each with OK alone), 33 question and
// 49 warning (each with OK and Cancel). Only OK confirms.
#pragma once

#include <string>

#include "platform/win/windows_base.h"

class QWidget;

namespace tessaline {

inline constexpr win::UINT boxError = 16;
inline constexpr win::UINT boxWarning = 48;
inline constexpr win::UINT boxInformation = 64;
inline constexpr win::UINT boxQuestion = 33;
inline constexpr win::UINT boxWarningConfirm = 49;

// Modal over owner (none for a box of its own); true only for OK.
bool messageBox(QWidget* owner, const std::string& title, const std::string& text, win::UINT style);

}  // namespace tessaline
