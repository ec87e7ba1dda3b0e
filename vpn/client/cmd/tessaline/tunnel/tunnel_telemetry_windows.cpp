/*
 * Turns a tunnel's running byte totals and last handshake time into diagnostic log lines. The
 * periodic path compares the current totals with a snapshot kept in the handle and replaces it
 * whenever it logs; the phase path compares them with a baseline from the caller and stores
 * nothing. Both share the delta and handshake helpers but classify differently: the first by the
 * balance of the two directions, the second by what traffic, handshake and probe say about the
 * tunnel. The snapshot is read and written without a lock here, so periodic calls on one handle
 * must not overlap.
 */
#include "vpn/client/cmd/tessaline/tunnel/tunnel_telemetry_windows.h"

#include <limits>

#include "base/format.h"
#include "vpn/client/cmd/tessaline/diag/diagnostic_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/socks_diagnostics_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/tunnel_health_windows.h"

namespace tessaline {
namespace {

using namespace std::chrono_literals;
using sysClock = std::chrono::system_clock;

// Null both when there is no proxy and when the proxy offers no diagnostics. The pointer is
// borrowed from the handle.
awgSocksDiagnosticSource* socksSource(const tunnelHandle& h) {
  return dynamic_cast<awgSocksDiagnosticSource*>(h.router.appProxy.get());
}

// RFC 3339 in UTC to the second.
std::string utcText(sysClock::time_point t) {
  // floor, not a truncating cast, so that a time before 1970 falls on the earlier day: one second
  // before the epoch gives 1969-12-31 and 23:59:59, with no negative parts.
  auto days = std::chrono::floor<std::chrono::days>(t);
  std::chrono::year_month_day ymd(days);
  std::chrono::hh_mm_ss hms(std::chrono::floor<std::chrono::seconds>(t - days));
  return base::sprintf("%04d-%02d-%02dT%02d:%02d:%02dZ", int(ymd.year()), unsigned(ymd.month()),
                       unsigned(ymd.day()), hms.hours().count(), hms.minutes().count(),
                       hms.seconds().count());
}

}  // namespace

tunnelDiagnosticTelemetry diagnosticTelemetry(tunnelHandle& h) {
  return stats(h);
}

// Counters and time are replaced together, because a rate divides the difference of one by that of
// the other. Invalid counters are stored as well, which makes the next interval read as
// stats_unavailable.
void resetTransportTelemetry(tunnelHandle& h, sysClock::time_point now,
                             const tunnelDiagnosticTelemetry& counters) {
  h.lastTransportTelemetry = counters;
  h.lastTransportTelemetryAt = now;
}

// A counter that stood still or fell gives 0: from 500 to 200 is 0, not -300.
int64_t nonnegativeCounterDelta(int64_t earlier, int64_t later) {
  if (later <= earlier) return 0;
  // Only a negative earlier value can make the difference wrap.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // Saturates instead of overflowing: from -1 to kMax would be kMax + 1, so kMax is returned. The
  // sum in the test cannot overflow itself, as earlier is negative here.
  if (earlier < 0 && later > kMax + earlier) return kMax;
  return later - earlier;
}

// Decimal megabits per second: 37,500,000 bytes in 30 s are 300,000,000 bits, so 10. The interval
// must be above zero; the periodic caller passes at least 30 s.
double transportRateMbps(int64_t byteDelta, std::chrono::nanoseconds interval) {
  if (byteDelta <= 0) return 0;
  const double seconds = std::chrono::duration<double>(interval).count();
  return double(byteDelta) * 8 / seconds / 1'000'000;
}

std::string classifyTransportInterval(const tunnelDiagnosticTelemetry& previous,
                                      const tunnelDiagnosticTelemetry& current) {
  if (!previous.valid || !current.valid) return "stats_unavailable";
  // Tested before the deltas, which would turn a fallen counter into 0 and make a reset look idle.
  // One direction falling is enough.
  if (previous.receivedBytes > current.receivedBytes || previous.sentBytes > current.sentBytes) {
    return "counter_reset";
  }
  const int64_t down = nonnegativeCounterDelta(previous.receivedBytes, current.receivedBytes);
  const int64_t up = nonnegativeCounterDelta(previous.sentBytes, current.sentBytes);
  if (down == 0 && up == 0) return "idle";
  if (down == 0) return "uplink_only";
  if (up == 0) return "downlink_only";
  // Dominant means at least four times the other direction. Dividing the larger side avoids the
  // overflow that multiplying the smaller could cause: 400 up and 100 down is uplink_dominant, 403
  // up and 101 down is bidirectional.
  if (up / 4 >= down) return "uplink_dominant";
  if (down / 4 >= up) return "downlink_dominant";
  return "bidirectional";
}

// Judges a phase by its traffic since the baseline. A counter that fell since then counts as no
// traffic, as there is no separate reset result here.
std::string classifyTunnelTelemetry(bool deviceBased, const tunnelDiagnosticTelemetry& baseline,
                                    const tunnelDiagnosticTelemetry& current, bool probeFailed) {
  if (!baseline.valid || !current.valid) return "stats_unavailable";
  const int64_t rx = nonnegativeCounterDelta(baseline.receivedBytes, current.receivedBytes);
  const int64_t tx = nonnegativeCounterDelta(baseline.sentBytes, current.sentBytes);
  // Comes before the traffic checks, so a device with no handshake yet is not reported as passing
  // traffic, whatever its counters say. Bytes sent with none received get the outbound_only form.
  if (deviceBased && current.lastHandshake == sysClock::time_point{}) {
    return tx > 0 && rx == 0 ? "handshake_missing_outbound_only" : "handshake_missing";
  }
  if (tx > 0 && rx == 0) return "outbound_only_no_return";
  if (rx > 0 && tx == 0) return "return_only";
  if (rx > 0 && tx > 0)
    return probeFailed ? "bidirectional_transport_tls_failed" : "bidirectional_ok";
  // Both deltas are zero from here on. A device that gets this far has a handshake, so only the
  // traffic is missing.
  if (deviceBased) return "handshake_without_probe_traffic";
  return probeFailed ? "no_transport_traffic" : "idle";
}

std::pair<std::string, std::string> diagnosticHandshakeAt(sysClock::time_point t,
                                                          sysClock::time_point now) {
  if (t == sysClock::time_point{}) return {"none", "n/a"};
  // A handshake later than now, as after the clock was set back, gets age 0 rather than a negative
  // one.
  auto age = std::max(std::chrono::duration_cast<std::chrono::nanoseconds>(now - t),
                      std::chrono::nanoseconds(0));
  return {utcText(t), base::durationString(base::roundDuration(age, 1s))};
}

std::pair<std::string, std::string> diagnosticHandshake(sysClock::time_point t) {
  return diagnosticHandshakeAt(t, sysClock::now());
}

// The order decides when several parts are present: a diagnosable proxy wins over a direct tunnel,
// and that over a native device.
std::string transportDiagnosticPath(const tunnelHandle& h) {
  if (socksSource(h)) return "userspace_netstack";
  if (h.direct.tunnel) return "direct_transport";
  if (h.native.dev) return "native_wintun";
  return "unavailable";
}

void logPeriodicTransportTelemetry(tunnelHandle* h, sysClock::time_point now,
                                   const tunnelDiagnosticTelemetry& current) {
  if (!h) return;
  // The zero time marks a handle without a snapshot. Without this check the first interval would
  // be measured from the clock's epoch.
  if (h->lastTransportTelemetryAt == sysClock::time_point{}) {
    resetTransportTelemetry(*h, now, current);
    return;
  }
  const auto interval =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now - h->lastTransportTelemetryAt);
  // Returns without touching the snapshot, so the interval goes on growing: calls at 0, 12, 24 and
  // 36 s log once, at 36 s, over the full 36 s. A clock set back gives a negative interval and
  // also waits.
  if (interval < kTransportTelemetryInterval) return;
  // A copy, taken before the reset overwrites the stored counters; a reference would make both
  // deltas zero.
  const tunnelDiagnosticTelemetry previous = h->lastTransportTelemetry;
  resetTransportTelemetry(*h, now, current);

  const int64_t down = nonnegativeCounterDelta(previous.receivedBytes, current.receivedBytes);
  const int64_t up = nonnegativeCounterDelta(previous.sentBytes, current.sentBytes);
  auto [at, age] = diagnosticHandshakeAt(current.lastHandshake, now);
  awgSocksDiagnosticSource* source = socksSource(*h);
  // Without a source the log carries an empty snapshot, and socks_available tells it apart from a
  // proxy that is merely idle.
  awgSocksDiagnosticSnapshot s =
      source ? source->DiagnosticSnapshot() : awgSocksDiagnosticSnapshot{};
  diagnosticLogf(
      "transport interval; attempt=%s connection=%s protocol=%s path=%s interval=%s "
      "classification=%s stats_available=%t rx_total=%d tx_total=%d rx_delta=%d tx_delta=%d "
      "download_mbps=%.3f upload_mbps=%.3f handshake_at=%s handshake_age=%s socks_available=%t "
      "socks_connections=%d socks_handlers=%d socks_dials=%d socks_tcp_relays=%d "
      "socks_udp_relays=%d socks_dial_attempts=%d socks_dial_failures=%d socks_dial_timeouts=%d "
      "socks_tcp_relay_starts=%d socks_udp_relay_starts=%d config_fp=%s identity_fp=%s",
      h->attemptID, h->connectionLabel, h->nativeProtocol, transportDiagnosticPath(*h),
      base::roundDuration(interval, 1ms), classifyTransportInterval(previous, current),
      previous.valid && current.valid, current.receivedBytes, current.sentBytes, down, up,
      transportRateMbps(down, interval), transportRateMbps(up, interval), at, age,
      source != nullptr, s.connections, s.handlers, s.dials, s.tcpRelays, s.udpRelays,
      s.dialAttempts, s.dialFailures, s.dialTimeouts, s.tcpRelayStarts, s.udpRelayStarts,
      h->configFingerprint, h->identityFingerprint);
}

void logDiagnosticTelemetryAt(const tunnelHandle& h, sysClock::time_point now,
                              std::string_view phase, const tunnelDiagnosticTelemetry& baseline,
                              const tunnelDiagnosticTelemetry& current, bool probeFailed) {
  auto [at, age] = diagnosticHandshakeAt(current.lastHandshake, now);
  // A handle without a direct tunnel counts as device-based, so a missing handshake shapes its
  // classification; with a direct tunnel the handshake is logged but not judged. The totals are
  // logged raw and the deltas clamped, so a reset shows as a smaller total beside a delta of 0.
  diagnosticLogf(
      "tunnel telemetry; attempt=%s connection=%s phase=%s classification=%s probe_failed=%t "
      "stats_available=%t rx_total=%d tx_total=%d rx_delta=%d tx_delta=%d handshake_at=%s "
      "handshake_age=%s config_fp=%s identity_fp=%s",
      h.attemptID, h.connectionLabel, phase,
      classifyTunnelTelemetry(!h.direct.tunnel, baseline, current, probeFailed), probeFailed,
      baseline.valid && current.valid, current.receivedBytes, current.sentBytes,
      nonnegativeCounterDelta(baseline.receivedBytes, current.receivedBytes),
      nonnegativeCounterDelta(baseline.sentBytes, current.sentBytes), at, age, h.configFingerprint,
      h.identityFingerprint);
}

void logDiagnosticTelemetry(const tunnelHandle& h, std::string_view phase,
                            const tunnelDiagnosticTelemetry& baseline,
                            const tunnelDiagnosticTelemetry& current, bool probeFailed) {
  logDiagnosticTelemetryAt(h, sysClock::now(), phase, baseline, current, probeFailed);
}

}  // namespace tessaline
