// System time and the time zone: UTC as FILETIME and SYSTEMTIME, and the
// local time of the zone the host is set to.
#pragma once

#include "platform/win/windows_base.h"

namespace win {

struct SYSTEMTIME {
  WORD wYear;
  WORD wMonth;      // 1..12
  WORD wDayOfWeek;  // 0 = Sunday
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
};
using LPSYSTEMTIME = SYSTEMTIME*;

// Bias is UTC minus local time, in minutes; the daylight bias adds to it
// while daylight time runs.
struct TIME_ZONE_INFORMATION {
  LONG Bias;
  WCHAR StandardName[32];
  SYSTEMTIME StandardDate;
  LONG StandardBias;
  WCHAR DaylightName[32];
  SYSTEMTIME DaylightDate;
  LONG DaylightBias;
};
using LPTIME_ZONE_INFORMATION = TIME_ZONE_INFORMATION*;

constexpr DWORD TIME_ZONE_ID_INVALID = 0xFFFFFFFF;
constexpr DWORD TIME_ZONE_ID_UNKNOWN = 0;
constexpr DWORD TIME_ZONE_ID_STANDARD = 1;
constexpr DWORD TIME_ZONE_ID_DAYLIGHT = 2;

// 100-nanosecond intervals since 1601-01-01 UTC.
void GetSystemTimeAsFileTime(FILETIME* systemTimeAsFileTime);
BOOL FileTimeToSystemTime(const FILETIME* fileTime, LPSYSTEMTIME systemTime);
BOOL SystemTimeToFileTime(const SYSTEMTIME* systemTime, FILETIME* fileTime);

// The zone the host is set to (UTC unless set otherwise).
DWORD GetTimeZoneInformation(LPTIME_ZONE_INFORMATION timeZoneInformation);
// A null zone is the host's current one.
BOOL SystemTimeToTzSpecificLocalTime(const TIME_ZONE_INFORMATION* timeZone,
                                     const SYSTEMTIME* universalTime, LPSYSTEMTIME localTime);

}  // namespace win
