// The desktop queries the elevated launch makes about its owner window and
// the kind of session it runs in.
#pragma once

#include "platform/win/windows_base.h"

namespace win {

constexpr INT SM_REMOTESESSION = 0x1000;

HWND GetForegroundWindow();
INT GetSystemMetrics(INT index);

}  // namespace win
