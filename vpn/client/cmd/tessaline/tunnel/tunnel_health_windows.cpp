/*
 * Decides whether a candidate tunnel carries traffic, as a one-off readiness check and as a
 * repeated staleness check. Both pick their test by what the handle holds: a loopback proxy port,
 * a direct transport or a native device. The staleness check keeps its memory in the handle (last
 * check time, failure counts, last counters), so successive calls build on one another and must
 * not overlap. The clock, the probes and the handshake trigger come in through tunnelHealthOps,
 * which the plain entry points fill with the defaults.
 */
#include "vpn/client/cmd/tessaline/tunnel/tunnel_health_windows.h"

#include <algorithm>

#include "base/format.h"
#include "vpn/client/cmd/tessaline/diag/diagnostic_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/peer_stats_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/tls_probe_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/tunnel_telemetry_windows.h"

namespace tessaline {
namespace {

using namespace std::chrono_literals;
using sysClock = std::chrono::system_clock;

proxyDialer plainDialer() {
  return timeoutProxyDialer{kHealthProbeTimeout}.dialer();
}

// A bridge in front of the device must itself have carried the device's
// datagrams both ways: the device's counters cannot tell which way they
// went, and a bridge that carried nothing leaves a tunnel that is dead.
base::Error relayCarriedError(tunnelHandle& h) {
  if (!h.bridge.relay) return base::Error();
  relayCounts c = h.bridge.relay->carried();
  // Both directions must have moved: 12 datagrams to the server and 0 to the device is still an
  // error.
  if (c.toServer > 0 && c.toDevice > 0) return base::Error();
  return base::errorf(
      "канал %s не передал трафик устройства: к серверу %d, к устройству %d, отброшено чужих %d",
      nativeProtocolLabel(h), c.toServer, c.toDevice, c.foreign);
}

// The device must have completed a handshake of its own.
base::Error deviceHandshakeError(tunnelHandle& h) {
  tunnelDiagnosticTelemetry t = stats(h);
  // A zero time means unknown and counts as no handshake. The relay's counts are looked at only
  // once the device itself has one.
  if (t.valid && t.lastHandshake != sysClock::time_point{}) return relayCarriedError(h);
  return base::errorf("handshake %s не получен", nativeProtocolLabel(h));
}

// Dials through the loopback SOCKS5 proxy, so a passed probe covers the proxy as well as the
// tunnel behind it.
base::Error proxyReadinessError(tunnelHandle& h, const tunnelHealthOps& ops) {
  auto dialer = ops.socks5(base::sprintf("127.0.0.1:%d", h.router.healthProxyPort), plainDialer());
  if (!dialer.ok())
    return base::errorf("не удалось открыть локальный VPN-прокси: %w", dialer.error());
  if (base::Error err = ops.probeAny(*dialer, kHealthProbeTimeout)) {
    return base::errorf("проверочный трафик через VPN не прошёл: %w", err);
  }
  // stats() gives a direct transport no handshake time, so the device check below would fail it
  // even when it works.
  if (h.direct.tunnel) return base::Error();
  return deviceHandshakeError(h);
}

// Judges by age alone, sends nothing and leaves the handle's health fields as they are. With the
// default limit a baseline exactly 180 s old is still fresh, one 181 s old is stale.
bool passiveStale(tunnelHandle& h, sysClock::time_point baseline, const tunnelHealthOps& ops) {
  auto age = ops.now() - baseline;
  const auto limit = ops.schedule.handshakeAgeLimit;
  if (age <= limit) return false;
  diagnosticLogf(
      "tunnel stale; attempt=%s connection=%s reason=handshake_age age=%s limit=%s config_fp=%s "
      "identity_fp=%s",
      h.attemptID, h.connectionLabel,
      base::roundDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(age), 1s), limit,
      h.configFingerprint, h.identityFingerprint);
  return true;
}

// Repeats the readiness check where there is a proxy or a direct transport. A bare device gets
// just a TLS probe over the machine's routes, without triggering or requiring a handshake.
base::Error activeProbe(tunnelHandle& h, const tunnelHealthOps& ops) {
  if (h.router.healthProxyPort > 0 || h.direct.tunnel) return readinessErrorWith(h, ops);
  return ops.probeAny(plainDialer(), kHealthProbeTimeout);
}

}  // namespace

tunnelHealthOps defaultTunnelHealthOps() {
  tunnelHealthOps ops;
  ops.now = [] { return sysClock::now(); };
  ops.probeAny = probeTLSRoundTripAny;
  ops.triggerHandshake = triggerNativeTunnelHandshake;
  ops.socks5 = socks5Dialer;
  return ops;
}

tunnelDiagnosticTelemetry stats(tunnelHandle& h) {
  if (h.direct.tunnel) {
    directTunnelStats s = h.direct.tunnel->Stats();
    return {s.received, s.sent, {}, s.valid};
  }
  return peerStats(h.native.dev.get());
}

std::string nativeProtocolLabel(const tunnelHandle& h) {
  return h.nativeProtocol.empty() ? "VPN" : h.nativeProtocol;
}

std::chrono::nanoseconds activeHealthIntervalIn(const tunnelHealthSchedule& s,
                                                int64_t consecutiveFailures) {
  // The clamp keeps the index inside the four entries: by default 2 failures give 30 s, 7 give the
  // last entry, 60 s, and a negative count gives 5 s.
  size_t i = static_cast<size_t>(std::clamp<int64_t>(consecutiveFailures, 0, 3));
  return s.activeIntervals[i];
}

std::chrono::nanoseconds activeHealthInterval(int64_t consecutiveFailures) {
  return activeHealthIntervalIn(tunnelHealthSchedule{}, consecutiveFailures);
}

base::Error triggerNativeTunnelHandshake(const base::ipAddress& probeAddress) {
  // An IPv4 address in its IPv6-mapped form is unwrapped first, so that it passes the is4 test.
  base::ipAddress a = probeAddress.unmap();
  if (!a.is4() || a.isUnspecified()) {
    return base::newError("нет IPv4-маршрута для проверочного пакета");
  }
  const std::string target = a.String() + ":443";
  auto to = socketAddressOf(a.String(), 443);
  socketHandle s = openSocket(win::AF_INET, win::SOCK_DGRAM);
  if (!s.ok() || !to) return base::errorf("dial udp %s: %w", target, lastSocketError());
  // A UDP connect only sets the peer: it never waits, so the 1 s limit of
  // the dial cannot be reached.
  if (win::connect(s.get(), to->get(), to->length) != 0) {
    return base::errorf("dial udp %s: %w", target, lastSocketError());
  }
  // Winsock reads this option as a DWORD in milliseconds, hence the type and the value for one
  // second.
  win::DWORD ms = 1000;
  win::setsockopt(s.get(), win::SOL_SOCKET, win::SO_SNDTIMEO, reinterpret_cast<const char*>(&ms),
                  sizeof ms);
  const char zero = 0;
  // Success means that the local stack took the datagram. No reply is awaited; the handshake shows
  // up later in the device's counters.
  if (win::send(s.get(), &zero, 1, 0) != 1) {
    return base::errorf("write udp %s: %w", target, lastSocketError());
  }
  return base::Error();
}

bool tunnelHealthRecoveryEvidence(bool deviceBased, bool countersValid,
                                  sysClock::time_point lastHandshake, int64_t healthFailures,
                                  int64_t unansweredTrafficChecks, sysClock::time_point now,
                                  std::chrono::nanoseconds handshakeAgeLimit) {
  // Without counters neither the handshake's age nor the traffic can be weighed, so the failures
  // decide alone.
  if (!countersValid) return healthFailures >= 2;
  const bool known = lastHandshake != sysClock::time_point{};
  // A handshake 200 s old under the 180 s limit makes the second failure enough; one 100 s old
  // falls through to the stricter rule.
  if (deviceBased && known && now - lastHandshake > handshakeAgeLimit && healthFailures >= 2) {
    return true;
  }
  // Direct transports with valid counters are judged here too. With the default intervals the
  // sixth failure comes at least 15 + 30 + 60 + 60 + 60 = 225 s after the first.
  return healthFailures >= 6 && unansweredTrafficChecks >= 3;
}

base::Error readinessError(tunnelHandle& h) {
  return readinessErrorWith(h, defaultTunnelHealthOps());
}

// The proxy port is tested first because its check handles a direct transport as well. Only a
// device without a proxy reaches the handshake trigger.
base::Error readinessErrorWith(tunnelHandle& h, const tunnelHealthOps& ops) {
  if (h.router.healthProxyPort > 0) return proxyReadinessError(h, ops);
  if (h.direct.tunnel) {
    // The machine's routing, which the transport's own adapter carries.
    if (base::Error err = ops.probeAny(plainDialer(), kHealthProbeTimeout)) {
      return base::errorf("проверочный трафик Direct-TUN не прошёл: %w", err);
    }
    return base::Error();
  }
  if (base::Error err = ops.triggerHandshake(h.native.probeIP)) {
    return base::errorf("не удалось запустить handshake %s: %w", nativeProtocolLabel(h), err);
  }
  // Nothing waits between the trigger and this reading, so a call may report a missing handshake
  // that a later call finds.
  return deviceHandshakeError(h);
}

bool stale(tunnelHandle& h, sysClock::time_point handshakeBaseline) {
  return staleWith(h, handshakeBaseline, defaultTunnelHealthOps());
}

bool staleWith(tunnelHandle& h, sysClock::time_point handshakeBaseline,
               const tunnelHealthOps& ops) {
  // The caller's handshake baseline matters in this branch alone; the active path below compares
  // counters instead.
  if (h.router.healthProxyPort <= 0 && !h.direct.tunnel && !h.native.probeRouted) {
    return passiveStale(h, handshakeBaseline, ops);
  }
  const sysClock::time_point now = ops.now();
  // The interval runs from the start of the previous probe. Returning false here means that no new
  // verdict is due, even if earlier probes failed.
  if (now - h.lastHealthCheck < activeHealthIntervalIn(ops.schedule, h.healthFailures)) {
    return false;
  }
  h.lastHealthCheck = now;
  const tunnelDiagnosticTelemetry before = diagnosticTelemetry(h);
  // The comparison runs from the end of the previous probe to the start of this one, which keeps
  // the probe's own bytes out of it. Without valid earlier counters both ends are the same reading
  // and the deltas are zero.
  const tunnelDiagnosticTelemetry baseline =
      h.lastHealthTelemetry.valid ? h.lastHealthTelemetry : before;
  const base::Error err = activeProbe(h, ops);
  const tunnelDiagnosticTelemetry after = diagnosticTelemetry(h);
  h.lastHealthTelemetry = after;
  const sysClock::time_point logged = ops.now();

  if (!err) {
    if (h.healthFailures > 0) {
      logDiagnosticTelemetryAt(h, logged, "health_recovered", before, after, false);
      diagnosticLogf("tunnel health recovered; attempt=%s connection=%s previous_failures=%d",
                     h.attemptID, h.connectionLabel, h.healthFailures);
    }
    h.healthFailures = 0;
    h.unansweredTrafficChecks = 0;
    return false;
  }
  const bool comparable = baseline.valid && before.valid;
  // Bytes received between probes outweigh the failed probe: 1000 then and 1500 now shows a live
  // transport, so both failure counts start again from zero.
  if (comparable && nonnegativeCounterDelta(baseline.receivedBytes, before.receivedBytes) > 0) {
    logDiagnosticTelemetryAt(h, logged, "health_probe_failed_but_transport_alive", before, after,
                             true);
    diagnosticLogf(
        "tunnel health probe ignored; attempt=%s connection=%s "
        "reason=inbound_traffic_since_previous_probe error=%v",
        h.attemptID, h.connectionLabel, err);
    h.healthFailures = 0;
    h.unansweredTrafficChecks = 0;
    return false;
  }
  h.healthFailures += 1;
  // Unanswered means that the device sent and got nothing back, such as sent 200 to 900 with
  // received unchanged. An idle interval or invalid counters reset the run, so the three checks
  // required for recovery must be consecutive.
  const bool unanswered =
      comparable && nonnegativeCounterDelta(baseline.sentBytes, before.sentBytes) > 0 &&
      nonnegativeCounterDelta(baseline.receivedBytes, before.receivedBytes) == 0;
  h.unansweredTrafficChecks = unanswered ? h.unansweredTrafficChecks + 1 : 0;
  logDiagnosticTelemetryAt(h, logged, base::sprintf("health_failed_%d", h.healthFailures), before,
                           after, true);
  // Uses the counters read after the probe, so a handshake completed during it counts as fresh.
  // The failure counts stay as they are when the answer is true.
  const bool evidence = tunnelHealthRecoveryEvidence(
      !h.direct.tunnel, after.valid, after.lastHandshake, h.healthFailures,
      h.unansweredTrafficChecks, logged, ops.schedule.handshakeAgeLimit);
  diagnosticLogf(
      "tunnel health degraded; attempt=%s connection=%s failures=%d unanswered_traffic_checks=%d "
      "stats_available=%t recovery=%t next_check=%s error=%v",
      h.attemptID, h.connectionLabel, h.healthFailures, h.unansweredTrafficChecks, after.valid,
      evidence, activeHealthIntervalIn(ops.schedule, h.healthFailures), err);
  return evidence;
}

}  // namespace tessaline
