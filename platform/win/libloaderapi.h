// Module queries.
#pragma once

#include "platform/win/windows_base.h"

namespace win {

// The full path of a module; a null module is the process's executable.
// Returns the length copied without the NUL. A short buffer receives the
// path cut to size - 1 characters and a NUL, and the call returns size with
// ERROR_INSUFFICIENT_BUFFER; a failure returns 0.
DWORD GetModuleFileNameW(HMODULE module, LPWSTR filename, DWORD size);

}  // namespace win
