// System time and the host's time zone. The zone lives in the host document
// ("time_zone": bias in minutes and a name), so every process of the host
// sees the one a test sets; without one the host runs on UTC. The zone has
// no daylight time.
#include <chrono>
#include <cstring>
#include <string>

#include "base/utf16.h"
#include "platform/win/timezoneapi.h"
#include "platform/winsim/sim_time_zone.h"
#include "platform/winsim/state_store.h"

namespace winsim {
namespace {

using namespace std::chrono;

// 1601-01-01 to 1970-01-01 in 100 ns ticks.
constexpr int64_t kEpochTicks = 116444736000000000LL;
constexpr int64_t kTicksPerMs = 10000;

struct zone {
  int32_t bias = 0;
  std::string name = "Coordinated Universal Time";
};

zone hostZone() {
  zone z;
  auto host = readState("host");
  if (!host.ok() || !host->is_object()) return z;
  auto it = host->find("time_zone");
  if (it == host->end() || !it->is_object()) return z;
  if (auto b = it->find("bias"); b != it->end() && b->is_number_integer()) z.bias = *b;
  if (auto n = it->find("name"); n != it->end() && n->is_string()) z.name = *n;
  return z;
}

void copyName(win::WCHAR (&out)[32], const std::string& name) {
  auto wide = base::toUtf16(name);
  std::u16string w = wide.ok() ? *wide : u"";
  if (w.size() > 31) w.resize(31);
  std::memcpy(out, w.data(), w.size() * sizeof(win::WCHAR));
  out[w.size()] = u'\0';
}

win::SYSTEMTIME fromMillis(int64_t ms) {
  sys_days day = floor<days>(sys_time<milliseconds>(milliseconds(ms)));
  year_month_day ymd(day);
  int64_t rest = ms - duration_cast<milliseconds>(day.time_since_epoch()).count();
  win::SYSTEMTIME st{};
  st.wYear = static_cast<win::WORD>(static_cast<int>(ymd.year()));
  st.wMonth = static_cast<win::WORD>(static_cast<unsigned>(ymd.month()));
  st.wDay = static_cast<win::WORD>(static_cast<unsigned>(ymd.day()));
  st.wDayOfWeek = static_cast<win::WORD>(weekday(day).c_encoding());
  st.wHour = static_cast<win::WORD>(rest / 3600000);
  st.wMinute = static_cast<win::WORD>(rest / 60000 % 60);
  st.wSecond = static_cast<win::WORD>(rest / 1000 % 60);
  st.wMilliseconds = static_cast<win::WORD>(rest % 1000);
  return st;
}

bool toMillis(const win::SYSTEMTIME& st, int64_t& ms) {
  year_month_day ymd{year(st.wYear), month(st.wMonth), day(st.wDay)};
  if (st.wYear < 1601 || st.wYear > 30827 || !ymd.ok() || st.wHour > 23 || st.wMinute > 59 ||
      st.wSecond > 59 || st.wMilliseconds > 999) {
    return false;
  }
  ms = duration_cast<milliseconds>(sys_days(ymd).time_since_epoch()).count() +
       ((st.wHour * 60 + st.wMinute) * 60 + st.wSecond) * 1000LL + st.wMilliseconds;
  return true;
}

}  // namespace

base::Error sim::setTimeZone(int32_t biasMinutes, const std::string& name) {
  return updateState("host", [&](nlohmann::json& doc) -> base::Error {
    if (!doc.is_object()) doc = nlohmann::json::object();
    doc["time_zone"] = {{"bias", biasMinutes}, {"name", name}};
    return base::Error();
  });
}

}  // namespace winsim

namespace win {

void GetSystemTimeAsFileTime(FILETIME* out) {
  if (out == nullptr) return;
  using ticks100ns = std::chrono::duration<int64_t, std::ratio<1, 10000000>>;
  auto ticks =
      std::chrono::duration_cast<ticks100ns>(std::chrono::system_clock::now().time_since_epoch())
          .count() +
      winsim::kEpochTicks;
  out->dwLowDateTime = static_cast<DWORD>(ticks);
  out->dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks) >> 32);
}

BOOL FileTimeToSystemTime(const FILETIME* fileTime, LPSYSTEMTIME systemTime) {
  if (fileTime == nullptr || systemTime == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  uint64_t ticks = (uint64_t{fileTime->dwHighDateTime} << 32) | fileTime->dwLowDateTime;
  if (ticks > 0x7FFFFFFFFFFFFFFFULL) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  int64_t ms = (static_cast<int64_t>(ticks) - winsim::kEpochTicks);
  ms =
      ms >= 0 ? ms / winsim::kTicksPerMs : -((-ms + winsim::kTicksPerMs - 1) / winsim::kTicksPerMs);
  *systemTime = winsim::fromMillis(ms);
  return TRUE;
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* systemTime, FILETIME* fileTime) {
  int64_t ms = 0;
  if (systemTime == nullptr || fileTime == nullptr || !winsim::toMillis(*systemTime, ms)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  uint64_t ticks = static_cast<uint64_t>(ms * winsim::kTicksPerMs + winsim::kEpochTicks);
  fileTime->dwLowDateTime = static_cast<DWORD>(ticks);
  fileTime->dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return TRUE;
}

DWORD GetTimeZoneInformation(LPTIME_ZONE_INFORMATION info) {
  if (info == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return TIME_ZONE_ID_INVALID;
  }
  winsim::zone z = winsim::hostZone();
  *info = TIME_ZONE_INFORMATION{};
  info->Bias = z.bias;
  winsim::copyName(info->StandardName, z.name);
  winsim::copyName(info->DaylightName, z.name);
  return TIME_ZONE_ID_UNKNOWN;
}

BOOL SystemTimeToTzSpecificLocalTime(const TIME_ZONE_INFORMATION* timeZone,
                                     const SYSTEMTIME* universalTime, LPSYSTEMTIME localTime) {
  int64_t ms = 0;
  if (universalTime == nullptr || localTime == nullptr || !winsim::toMillis(*universalTime, ms)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  TIME_ZONE_INFORMATION current{};
  if (timeZone == nullptr) {
    GetTimeZoneInformation(&current);
    timeZone = &current;
  }
  *localTime = winsim::fromMillis(ms - int64_t{timeZone->Bias} * 60000);
  return TRUE;
}

}  // namespace win
