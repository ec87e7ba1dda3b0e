/*
 * Implements the waits' clock with the steady clock for deadlines and Windows calls for sleeping,
 * process waits and wall time.
 */
#include "vpn/client/cmd/tessaline/worker/worker_wait_clock_windows.h"

#include "platform/win/synchapi.h"
#include "platform/win/timezoneapi.h"

namespace tessaline {
namespace {

constexpr int64_t fileTimeUnixEpoch = 116444736000000000;  // 1970 in 100 ns since 1601

void hostSleep(std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) return;
  // Whole milliseconds, rounded up so a short pause is not skipped.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  win::Sleep(static_cast<win::DWORD>(ms));
}

int64_t hostWallNow() {
  win::FILETIME t{};
  win::GetSystemTimeAsFileTime(&t);
  return unixNanosFromFileTime(t);
}

}  // namespace

int64_t unixNanosFromFileTime(const win::FILETIME& t) {
  // Joined as unsigned first, so the high half is shifted without sign trouble.
  int64_t v =
      static_cast<int64_t>((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
  // A value 10,000,000 units past the epoch gives 1,000,000,000 ns, one second; earlier times come
  // out negative.
  return (v - fileTimeUnixEpoch) * 100;
}

const workerWaitClock& hostWaitClock() {
  // Built once and shared, so the returned reference stays valid as a default argument.
  static const workerWaitClock clock{
      [] { return std::chrono::steady_clock::now(); },
      hostSleep,
      [](win::HANDLE h, win::DWORD ms) { return win::WaitForSingleObject(h, ms); },
      hostWallNow,
  };
  return clock;
}

}  // namespace tessaline
