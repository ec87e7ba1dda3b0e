// Starting a program elevated through the UAC prompt, with an owner window
// only when it is provably the client's own.
#pragma once

#include <string_view>

#include "base/error.h"
#include "platform/win/unique_handle.h"
#include "platform/win/windows_base.h"
#include "vpn/client/cmd/tessaline/common/running_executable.h"

namespace tessaline {

// The prompt's owner is the given window, else the foreground window, and
// either only when this process owns it in this session; otherwise none.
base::Result<win::uniqueHandle> shellExecuteElevatedOwned(std::string_view executable,
                                                          std::string_view parameters,
                                                          win::HWND owner);

// What the launch reads of a process: the session, and the elevation of its
// token (unknown when the token cannot be opened).
base::Result<win::DWORD> processSession(win::DWORD pid);
enum class tokenElevation { elevated, notElevated, unknown };
tokenElevation processTokenElevation(win::HANDLE process);

}  // namespace tessaline
