#include "vpn/client/cmd/tessaline/common/local_time.h"

namespace tessaline {
namespace {

// 100 ns ticks from 1601-01-01 to 1970-01-01.
constexpr int64_t kFileTimeEpoch = 116444736000000000LL;

bool toFileTime(std::chrono::system_clock::time_point t, win::FILETIME& out) {
  using ticks = std::chrono::duration<int64_t, std::ratio<1, 10000000>>;
  int64_t v = std::chrono::floor<ticks>(t.time_since_epoch()).count() + kFileTimeEpoch;
  if (v < 0) return false;
  out.dwLowDateTime = static_cast<win::DWORD>(v);
  out.dwHighDateTime = static_cast<win::DWORD>(static_cast<uint64_t>(v) >> 32);
  return true;
}

}  // namespace

win::SYSTEMTIME localSystemTime(std::chrono::system_clock::time_point t) {
  win::FILETIME ft{};
  win::SYSTEMTIME utc{}, local{};
  if (!toFileTime(t, ft) || !win::FileTimeToSystemTime(&ft, &utc) ||
      !win::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) {
    return win::SYSTEMTIME{};
  }
  return local;
}

std::chrono::seconds localZoneOffset(std::chrono::system_clock::time_point t) {
  (void)t;  // one bias for the zone now; the offset a date had is not kept
  win::TIME_ZONE_INFORMATION tz{};
  win::DWORD id = win::GetTimeZoneInformation(&tz);
  if (id == win::TIME_ZONE_ID_INVALID) return std::chrono::seconds(0);
  win::LONG bias = tz.Bias + (id == win::TIME_ZONE_ID_DAYLIGHT ? tz.DaylightBias : tz.StandardBias);
  return std::chrono::minutes(-bias);
}

}  // namespace tessaline
