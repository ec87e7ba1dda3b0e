// System information: the computer's name.
#pragma once

#include "platform/win/windows_base.h"

namespace win {

constexpr DWORD MAX_COMPUTERNAME_LENGTH = 15;

// size holds the buffer's capacity in characters. On success it receives
// the name's length without the terminating NUL; when the buffer is too
// small the call fails with ERROR_BUFFER_OVERFLOW and size receives the
// capacity needed, NUL included.
BOOL GetComputerNameW(LPWSTR buffer, LPDWORD size);

}  // namespace win
