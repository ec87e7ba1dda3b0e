// The time source of the client's waits for its workers: polls, deadlines,
// process waits and the wall clock of the run folder's marks. Tests put a
// clock of their own in place so that a 20 s limit passes in no time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "platform/win/windows_base.h"

namespace tessaline {

struct workerWaitClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  // The pause between two polls.
  std::function<void(std::chrono::nanoseconds)> sleep;
  // WaitForSingleObject on a process handle, limit in milliseconds.
  std::function<win::DWORD(win::HANDLE, win::DWORD)> waitProcess;
  // Nanoseconds since 1970 (UTC), as the run folder's marks hold time.
  std::function<int64_t()> wallNow;
};

// The host's own clock and waits.
const workerWaitClock& hostWaitClock();

// Nanoseconds since 1970 of a FILETIME.
int64_t unixNanosFromFileTime(const win::FILETIME& t);

}  // namespace tessaline
