// The desktop queries the elevated launch makes about its owner window and
// the kind of session it runs in.
#pragma once

#include "platform/win/windows_base.h"

namespace win {

constexpr INT SM_REMOTESESSION = 0x1000;

// The simulated host keeps a table of windows, each owned by a process; a
// window goes with its owner.
HWND GetForegroundWindow();
// The owner's thread id (0 with ERROR_INVALID_WINDOW_HANDLE for no window);
// processId, when given, receives the owner's process id.
DWORD GetWindowThreadProcessId(HWND window, LPDWORD processId);
BOOL SetForegroundWindow(HWND window);
INT GetSystemMetrics(INT index);

}  // namespace win
