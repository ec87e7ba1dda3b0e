/*
 * Turns a device's text state into traffic totals and a handshake time. peerStats fetches the text
 * and parsePeerStats walks its key=value lines, sending numbers through parseSigned. Numbers out
 * of range are treated differently: counters take the nearest limit, while a handshake time is
 * ignored.
 */
#include "vpn/client/cmd/tessaline/tunnel/peer_stats_windows.h"

#include <limits>
#include <optional>

namespace tessaline {
namespace {

using sysClock = std::chrono::system_clock;

// A signed decimal; nullopt when it is none, the nearest limit when it is
// out of range (flagged).
struct parsedInt {
  std::optional<int64_t> value;
  bool outOfRange = false;
};

parsedInt parseSigned(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return {};
  constexpr uint64_t kMaxMagnitude = uint64_t(std::numeric_limits<int64_t>::max()) + 1;
  uint64_t magnitude = 0;
  bool over = false;
  for (char c : s) {
    if (c < '0' || c > '9') return {};
    // Once over, later digits are only checked.
    if (over) continue;
    const uint64_t d = uint64_t(c - '0');
    // Tests before multiplying, so the unsigned value cannot wrap.
    if (magnitude > (kMaxMagnitude - d) / 10) {
      over = true;
      continue;
    }
    magnitude = magnitude * 10 + d;
    // The magnitude 9223372036854775808 fits only with a minus sign; without one it counts as out
    // of range.
    over = magnitude == kMaxMagnitude && !negative;
  }
  if (over) {
    return {negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max(),
            true};
  }
  // The smallest value is returned directly because its magnitude does not fit in int64_t and so
  // cannot be cast and negated.
  if (negative)
    return {magnitude == kMaxMagnitude ? std::numeric_limits<int64_t>::min()
                                       : -static_cast<int64_t>(magnitude)};
  return {static_cast<int64_t>(magnitude)};
}

// A counter: 0 for no number, the limit beyond range.
int64_t counterValue(std::string_view s) {
  return parseSigned(s).value.value_or(0);
}

// Seconds since 1970, saturated at the clock's range.
sysClock::time_point unixSeconds(int64_t sec) {
  constexpr int64_t kMaxSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(sysClock::duration::max()).count();
  return sysClock::time_point(std::chrono::seconds(sec < kMaxSeconds ? sec : kMaxSeconds));
}

}  // namespace

tunnelDiagnosticTelemetry parsePeerStats(std::string_view text) {
  tunnelDiagnosticTelemetry t;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "rx_bytes") {
      t.receivedBytes = counterValue(value);
      t.valid = true;
    } else if (key == "tx_bytes") {
      t.sentBytes = counterValue(value);
      t.valid = true;
    } else if (key == "last_handshake_time_sec") {
      parsedInt v = parseSigned(value);
      // A device reports 0 until its first handshake, so zero leaves the field at its default
      // instead of showing 1970.
      if (v.value && !v.outOfRange && *v.value > 0) t.lastHandshake = unixSeconds(*v.value);
    }
  }
  return t;
}

tunnelDiagnosticTelemetry peerStats(ipcTunnelDevice* dev) {
  if (!dev) return {};
  auto text = dev->IpcGet();
  if (!text.ok()) return {};
  return parsePeerStats(*text);
}

}  // namespace tessaline
