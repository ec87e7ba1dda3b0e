// Waiting helpers shared by the simulated host's kernel objects.
#pragma once

#include <functional>
#include <optional>

#include "platform/win/windows_base.h"

namespace winsim {

// Calls attempt until it returns something other than WAIT_TIMEOUT or the
// limit passes, sleeping in between until the named-object state changes or
// the process named by attempt's blocker (pid) ends.
win::DWORD waitForHostChange(win::DWORD milliseconds,
                             const std::function<win::DWORD(std::optional<int>& blocker)>& attempt);

// Sets or resets an event handle of either kind (overlapped completion).
bool setEventHandle(win::HANDLE event);
bool resetEventHandle(win::HANDLE event);

}  // namespace winsim
