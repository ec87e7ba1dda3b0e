// Times of the routing preset catalogue as its JSON carries them: RFC 3339
// text whose zone offset is kept, so a record read and written again keeps
// its bytes; the zero value (year 1, 1 January, midnight UTC) means never.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tessaline {

struct presetTime {
  // Seconds since 1970 UTC of the instant; the default is year 1.
  int64_t unixSeconds = -62135596800;
  int32_t nanos = 0;          // 0..999999999
  int32_t offsetSeconds = 0;  // zone offset as written; 0 is written "Z"

  bool isZero() const { return unixSeconds == -62135596800 && nanos == 0; }
  // The instant in UTC.
  static presetTime fromSystem(std::chrono::system_clock::time_point t);
  // Same instant and offset.
  friend bool operator==(const presetTime&, const presetTime&) = default;
};

// now - t, saturated to the nanosecond range.
std::chrono::nanoseconds presetTimeSince(std::chrono::system_clock::time_point now,
                                         const presetTime& t);

// RFC 3339: "YYYY-MM-DDTHH:MM:SS", an optional fraction, then "Z" or "+hh:mm"/"-hh:mm".
base::Result<presetTime> parsePresetTime(std::string_view text);
// The fraction is written without trailing zeros, and only when not zero.
std::string formatPresetTime(const presetTime& t);

}  // namespace tessaline
