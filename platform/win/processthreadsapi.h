// Processes and threads.
#pragma once

#include "platform/win/windows_base.h"

namespace win {

DWORD GetCurrentProcessId();
DWORD GetCurrentThreadId();

}  // namespace win
