// The process's environment block.
#pragma once

#include "platform/win/windows_base.h"

namespace win {

constexpr DWORD ERROR_ENVVAR_NOT_FOUND = 203;

// Returns the value's length without the NUL; when size is too small, the
// size needed with the NUL. 0 with ERROR_ENVVAR_NOT_FOUND when unset.
DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size);
// Replaces each %NAME% that is set; unset ones stay as written. Returns the
// characters needed with the NUL (also when size is too small), 0 on failure.
DWORD ExpandEnvironmentStringsW(LPCWSTR src, LPWSTR dst, DWORD size);

}  // namespace win
