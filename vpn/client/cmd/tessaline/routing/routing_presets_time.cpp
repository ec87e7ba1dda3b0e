#include "vpn/client/cmd/tessaline/routing/routing_presets_time.h"

#include <limits>

#include "base/format.h"

namespace tessaline {
namespace {

using namespace std::chrono;

bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

base::Error badTime(std::string_view text) {
  return base::errorf("parsing time %q as RFC 3339: invalid time", std::string(text));
}

}  // namespace

presetTime presetTime::fromSystem(system_clock::time_point t) {
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t sec = ns / 1000000000;
  int64_t rem = ns % 1000000000;
  if (rem < 0) {
    rem += 1000000000;
    sec -= 1;
  }
  presetTime out;
  out.unixSeconds = sec;
  out.nanos = static_cast<int32_t>(rem);
  out.offsetSeconds = 0;
  return out;
}

nanoseconds presetTimeSince(system_clock::time_point now, const presetTime& t) {
  presetTime n = presetTime::fromSystem(now);
  // Far apart instants saturate instead of overflowing.
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 1000000000 - 1;
  int64_t secs = n.unixSeconds - t.unixSeconds;
  if (secs > kLimit) return nanoseconds::max();
  if (secs < -kLimit) return nanoseconds::min();
  return nanoseconds(secs * 1000000000 + (n.nanos - t.nanos));
}

base::Result<presetTime> parsePresetTime(std::string_view s) {
  int year, month, day, hour, minute, second;
  if (s.size() < 20 || !digits(s, 0, 4, year) || s[4] != '-' || !digits(s, 5, 2, month) ||
      s[7] != '-' || !digits(s, 8, 2, day) || s[10] != 'T' || !digits(s, 11, 2, hour) ||
      s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second)) {
    return badTime(s);
  }
  year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                     std::chrono::day(static_cast<unsigned>(day))};
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return badTime(s);
  size_t pos = 19;
  int64_t nanos = 0;
  if (s[pos] == '.' || s[pos] == ',') {
    size_t start = ++pos;
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return badTime(s);
  }
  int offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return badTime(s);
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return badTime(s);
  }
  if (pos != s.size()) return badTime(s);
  int64_t days = sys_days(ymd).time_since_epoch().count();
  presetTime t;
  t.unixSeconds = days * 86400 + hour * 3600 + minute * 60 + second - offset;
  t.nanos = static_cast<int32_t>(nanos);
  t.offsetSeconds = offset;
  return t;
}

std::string formatPresetTime(const presetTime& t) {
  int64_t local = t.unixSeconds + t.offsetSeconds;
  int64_t days = local / 86400;
  int64_t secs = local % 86400;
  if (secs < 0) {
    secs += 86400;
    days -= 1;
  }
  year_month_day ymd{sys_days(std::chrono::days(days))};
  std::string out =
      base::sprintf("%04d-%02d-%02dT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                    static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                    secs / 3600, (secs / 60) % 60, secs % 60);
  if (t.nanos != 0) {
    std::string frac = base::sprintf("%09d", t.nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  if (t.offsetSeconds == 0) {
    out += "Z";
  } else {
    int off = t.offsetSeconds < 0 ? -t.offsetSeconds : t.offsetSeconds;
    out +=
        base::sprintf("%c%02d:%02d", t.offsetSeconds < 0 ? '-' : '+', off / 3600, (off / 60) % 60);
  }
  return out;
}

}  // namespace tessaline
