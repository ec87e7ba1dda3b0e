#include "vpn/client/cmd/tessaline/worker/supervision_tick_windows.h"

#include <algorithm>
#include <string>

#include "base/format.h"
#include "base/strings.h"
#include "vpn/client/cmd/tessaline/common/run_marker.h"
#include "vpn/client/cmd/tessaline/diag/diagnostic_windows.h"
#include "vpn/client/cmd/tessaline/guard/scoped_transition_errors_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/netconfig_windows.h"
#include "vpn/client/cmd/tessaline/speedtest/speed_test_worker_windows.h"
#include "vpn/client/cmd/tessaline/worker/candidate_sweep_windows.h"
#include "vpn/client/cmd/tessaline/worker/connection_identity_windows.h"
#include "vpn/client/cmd/tessaline/worker/worker_up_publication_windows.h"

namespace tessaline {
namespace {

using namespace std::chrono_literals;

constexpr const char* integrityStatus = "stopping: нарушена целостность защищённой маршрутизации";
constexpr const char* networkChangedStatus = "reconnecting: изменилась физическая сеть";

// Where a step leaves the tick: on to the next step, straight to the
// reconnect, or out (the tick ends, or the loop with outcome).
enum class flow { next, reconnect, done };
struct step {
  flow to = flow::next;
  tickOutcome outcome;
};
step next() {
  return {flow::next, {}};
}
step reconnectNow() {
  return {flow::reconnect, {}};
}
step tickEnds() {
  return {flow::done, {}};
}
step loopEnds(base::Error cause = base::Error()) {
  return {flow::done, {true, std::move(cause)}};
}

step integrityLost(workerLoopState& s, const char* line, const base::Error& err) {
  diagnosticLogf(line, err);
  s.out.publish(integrityStatus);
  return loopEnds(err);
}

// The handle is forgotten whatever the teardown reports.
base::Error tearDownActive(workerLoopState& s) {
  tunnelHandlePtr h = std::move(s.active);
  s.active.reset();
  return tearDownCandidateWithTransitionGuard(s.ops, h, s.guard);
}

void serveSpeedTest(workerLoopState& s) {
  const auto& ops = s.ops.speedTest;
  if (s.speedTest && ops.collect && ops.collect(s.speedTest, s.active)) s.speedTest.reset();
  if (s.speedTest || !s.active || !ops.serve) return;
  if (base::trimSpace(s.speedTestToken).empty()) return;
  s.speedTest = ops.serve(s.active, s.speedTestToken);
}

// After the guard's lease changed: the endpoints through the new network.
step refreshAfterLeaseChange(workerLoopState& s) {
  int64_t noted = activePinnedCandidate(s).canonicalCandidateIndex;
  auto lookup = endpointLookupForReconnect(s.ops, s.guard, nullptr);
  if (!lookup.ok()) {
    diagnosticLogf("VPN endpoint refresh deferred after physical lease change; error=%v",
                   lookup.error());
    s.out.publish("degraded: ожидаю DNS новой физической сети");
    return tickEnds();
  }
  auto pinned = s.ops.pinning.pin(s.unpinned, s.initialCount, s.runMarkerPath, *lookup);
  if (!pinned.ok()) {
    if (base::is(pinned.error(), errWorkerStopRequested)) return loopEnds();
    diagnosticLogf("VPN endpoint refresh deferred after physical lease change; error=%v",
                   pinned.error());
    s.out.publish("degraded: ожидаю адреса VPN-серверов в новой сети");
    return tickEnds();
  }
  s.pendingStart = static_cast<int64_t>(nextPinnedCandidateAfterLogical(pinned->list, noted));
  s.pinned = std::move(pinned->list);
  s.pinnedInitialCount = pinned->initialCount;
  s.activeIndex = 0;
  diagnosticLogf(
      "VPN endpoints refreshed after physical lease change; candidates=%d "
      "reconnect_start=%d",
      static_cast<uint64_t>(s.pinned.size()), s.pendingStart);
  s.sweepFailures = 0;
  return reconnectNow();
}

step followPhysicalNetwork(workerLoopState& s) {
  physicalLeaseObservation obs = s.ops.guard.observe(s.guard);
  if (obs.err && base::is(obs.err, errScopedTransitionPolicyIntegrity)) {
    return integrityLost(
        s,
        "scoped transition policy integrity lost; error=%v behavior=terminal_fail_closed_teardown",
        obs.err);
  }
  if (!obs.err && obs.state == physicalLeaseState::current) return next();
  s.ops.guard.invalidate(s.guard, obs.err ? "physical-lease-unavailable" : "physical-lease-change");
  s.out.publish(networkChangedStatus);
  if (base::Error err =
          s.ops.guard.securePhysicalDNS(s.guard, s.ops.guard.excludedPolicyLUIDs(s.guard))) {
    return loopEnds(base::errorf("%w: could not reassert network-change leak barrier: %v",
                                 errTunnelCleanupIncomplete, err));
  }
  if (s.active) {
    if (base::Error err = tearDownActive(s)) {
      return loopEnds(base::errorf("%w: %v", errTunnelCleanupIncomplete, err));
    }
  }
  if (obs.err) {
    diagnosticLogf(
        "scoped transition physical lease unavailable; error=%v "
        "behavior=relay_detached_retry",
        obs.err);
    s.out.publish("degraded: физическая сеть ещё не готова; защищённый трафик заблокирован");
    return tickEnds();
  }
  if (base::Error err = s.ops.guard.reconcile(s.guard, activePinnedCandidate(s), obs)) {
    if (base::is(err, errScopedTransitionPolicyIntegrity)) {
      return integrityLost(s,
                           "scoped transition policy integrity lost during reconcile; error=%v "
                           "behavior=terminal_fail_closed_teardown",
                           err);
    }
    if (base::is(err, errTunnelCleanupIncomplete)) return loopEnds(err);
    diagnosticLogf(
        "scoped transition physical lease reconcile deferred; error=%v "
        "behavior=relay_detached_retry",
        err);
    s.out.publish("degraded: перестраиваю защищённую маршрутизацию");
    return tickEnds();
  }
  return refreshAfterLeaseChange(s);
}

// A speed test fills the tunnel and can starve the health probe; bytes
// received since the last tick (since the test began, on its first) prove
// the transport alive instead. Without them the probe decides as ever.
bool speedTestCreditsHealth(workerLoopState& s, const tunnelDiagnosticTelemetry& t) {
  if (!s.speedTest || !t.valid) {
    s.speedTestSeenRx = -1;
    return false;
  }
  int64_t seen = s.speedTestSeenRx;
  if (seen < 0 && s.speedTest->before.valid) seen = s.speedTest->before.receivedBytes;
  const bool grew = seen >= 0 && t.receivedBytes > seen;
  s.speedTestSeenRx = t.receivedBytes;
  return grew;
}

step checkHealth(workerLoopState& s) {
  const tunnelHandlePtr& h = s.active;
  tunnelDiagnosticTelemetry t = s.ops.tunnel.stats(h);
  s.ops.tunnel.logPeriodicTelemetry(h, s.ops.clock.wallNow(), t);
  if (t.valid) {
    (void)s.ops.writeStats(s.statsPath, t.receivedBytes, t.sentBytes, s.exitIP);
    if (t.lastHandshake != std::chrono::system_clock::time_point{}) {
      s.handshakeBaseline = t.lastHandshake;
    }
  }
  if (speedTestCreditsHealth(s, t)) return tickEnds();
  std::string label = workerConnectionLabel(activePinnedCandidate(s));
  if (!s.ops.tunnel.stale(h, s.handshakeBaseline)) {
    if (h->router.scopedKillSwitchHolding) {
      h->router.scopedKillSwitchHolding = false;
      diagnosticLogf("scoped Kill Switch transport recovered; attempt=%s connection=%s",
                     h->attemptID, h->connectionLabel);
      s.out.publish("up: " + label);
    }
    return tickEnds();
  }
  diagnosticLogf(
      "tunnel rotation triggered; attempt=%s connection=%s reason=health_or_handshake_failure",
      h->attemptID, h->connectionLabel);
  // Tearing down a scoped kill switch without a guard would open a gap in
  // the policy: the stale handle stays and blocks.
  if (h->router.scopedKillSwitchOn && !s.guard) {
    h->router.scopedKillSwitchHolding = true;
    diagnosticLogf(
        "tunnel rotation suppressed; attempt=%s connection=%s "
        "reason=scoped_kill_switch_prevents_policy_gap",
        h->attemptID, h->connectionLabel);
    s.out.publish(
        "degraded: VPN-транспорт недоступен; Kill Switch блокирует только защищённый путь");
    return tickEnds();
  }
  s.out.publish("reconnecting: " + label);
  if (base::Error err = tearDownActive(s)) {
    return loopEnds(base::errorf("%w: %v", errTunnelCleanupIncomplete, err));
  }
  return reconnectNow();
}

// The start of the next sweep, refreshing the endpoints when none is pending.
std::optional<size_t> reconnectStart(workerLoopState& s, step& out) {
  if (s.pendingStart >= 0) return static_cast<size_t>(s.pendingStart);
  int64_t noted = activePinnedCandidate(s).canonicalCandidateIndex;
  auto lookup = endpointLookupForReconnect(s.ops, s.guard, s.ops.pinning.systemLookup);
  if (!lookup.ok()) {
    diagnosticLogf("VPN endpoint refresh deferred before reconnect; guarded=%t error=%v",
                   s.guard != nullptr, lookup.error());
    s.out.publish("degraded: ожидаю DNS стабильной физической сети");
    out = tickEnds();
    return std::nullopt;
  }
  auto pinned = s.ops.pinning.pin(s.unpinned, s.initialCount, s.runMarkerPath, *lookup);
  if (!pinned.ok()) {
    if (base::is(pinned.error(), errWorkerStopRequested)) {
      out = loopEnds();
      return std::nullopt;
    }
    diagnosticLogf(
        "VPN endpoint refresh failed before reconnect; retaining previous pinned candidates; "
        "error=%v",
        pinned.error());
    if (s.guard) {
      s.out.publish("degraded: ожидаю адреса VPN-серверов");
      out = tickEnds();
      return std::nullopt;
    }
    return nextReconnectIndex(s.activeIndex, s.pinned.size());
  }
  size_t start = nextPinnedCandidateAfterLogical(pinned->list, noted);
  s.pinned = std::move(pinned->list);
  s.pinnedInitialCount = pinned->initialCount;
  diagnosticLogf("VPN endpoints refreshed before reconnect; candidates=%d reconnect_start=%d",
                 static_cast<uint64_t>(s.pinned.size()), static_cast<uint64_t>(start));
  return start;
}

step reconnected(workerLoopState& s, const sweepOutcome& r) {
  adoptWinner(s, r.handle, r.index);
  s.handshakeBaseline = s.ops.clock.wallNow();
  base::Error err = publishAttachedCandidate(s.ops, s.guard, s.active->router.transitionLease,
                                             upPublication(s,
                                                           "reconnect verified; connection=%s "
                                                           "vpn_exit_ip=%s"));
  if (err && base::is(err, errScopedTransitionPolicyIntegrity)) {
    return integrityLost(s,
                         "reconnect up publication aborted; error=%v "
                         "behavior=terminal_policy_integrity_teardown",
                         err);
  }
  if (err) {
    s.ops.guard.invalidate(s.guard, "reconnect-up-commit-failed");
    diagnosticLogf("reconnect up publication suppressed; error=%v behavior=relay_revoked_reconcile",
                   err);
    s.out.publish(networkChangedStatus);
  }
  s.pendingStart = -1;
  s.sweepFailures = 0;
  return tickEnds();
}

step sweepFailed(workerLoopState& s, const base::Error& err) {
  bool cleanup = base::is(err, errTunnelCleanupIncomplete);
  if (base::is(err, errWorkerStopRequested) && !cleanup) return loopEnds();
  if (cleanup) return loopEnds(err);
  if (base::is(err, errScopedTransitionPolicyIntegrity)) {
    return integrityLost(s,
                         "candidate reconnect aborted by policy integrity failure; error=%v "
                         "behavior=terminal_fail_closed_teardown",
                         err);
  }
  if (s.guard && isScopedTransitionPhysicalLeaseError(err)) {
    s.ops.guard.invalidate(s.guard, "candidate-reconnect-physical-lease-change");
    diagnosticLogf(
        "candidate reconnect interrupted by physical lease change; error=%v "
        "behavior=relay_detached_immediate_reconcile",
        err);
    s.out.publish(networkChangedStatus);
    s.pendingStart = -1;
    return tickEnds();
  }
  s.sweepFailures++;
  auto delay = reconnectBackoff(s.sweepFailures);
  s.out.publish(
      base::sprintf("degraded: все известные серверы недоступны, повтор через %s", delay));
  if (!waitWorkerBackoffWith(s.runMarkerPath, delay, backoffClockOf(s.ops.clock))) {
    return loopEnds();
  }
  s.pendingStart = -1;
  return tickEnds();
}

step reconnect(workerLoopState& s) {
  step out = tickEnds();
  auto start = reconnectStart(s, out);
  if (!start) return out;
  sweepOutcome r = reconnectWithTransitionGuard(s.ops, s.pinned, s.runFolder, *start,
                                                s.runMarkerPath, s.guard, &s.held);
  if (r.success) return reconnected(s, r);
  return sweepFailed(s, r.err);
}

}  // namespace

std::chrono::nanoseconds reconnectBackoff(int64_t failures) {
  int64_t exponent = std::min<int64_t>(std::max<int64_t>(failures, 1) - 1, 4);
  return std::min<std::chrono::nanoseconds>(5s * (int64_t{1} << exponent), 60s);
}

size_t nextPinnedCandidateAfterLogical(const std::vector<workerConfig>& pinned, int64_t logical) {
  for (size_t i = 0; i < pinned.size(); ++i) {
    if (pinned[i].canonicalCandidateIndex > logical) return i;
  }
  return 0;
}

size_t nextReconnectIndex(size_t active, size_t length) {
  return length > 1 ? (active + 1) % length : 0;
}

std::shared_ptr<base::Channel<nativeLeakMonitorEvent>> tunnelNativeLeakEvents(
    const tunnelHandlePtr& h) {
  if (!h || !h->nativeLeakMonitor) return nullptr;
  return h->nativeLeakMonitor->Events();
}

tickOutcome runSupervisionTick(workerLoopState& s,
                               const std::optional<nativeLeakMonitorEvent>& woke) {
  if (woke && woke->Err) {
    diagnosticLogf(
        "native leak monitor requested tunnel teardown; reason=%s error=%v "
        "behavior=fail_closed_disconnect",
        woke->Reason, woke->Err);
    s.out.publish("stopping: не удалось подтвердить сетевую защиту");
    return {true, base::errorf("%w: native leak monitor (%s): %v", errTunnelCleanupIncomplete,
                               woke->Reason, woke->Err)};
  }
  if (!s.ops.clock.shouldRun(s.runMarkerPath)) {
    if (s.active) {
      diagnosticLogf("tunnel stop requested; attempt=%s connection=%s reason=run_marker_removed",
                     s.active->attemptID, s.active->connectionLabel);
    }
    return {true, base::Error()};
  }
  serveSpeedTest(s);
  step at = next();
  if (s.guard) {
    at = followPhysicalNetwork(s);
    if (at.to == flow::done) return at.outcome;
  }
  if (at.to == flow::next && s.active) {
    at = checkHealth(s);
    if (at.to == flow::done) return at.outcome;
  }
  return reconnect(s).outcome;
}

}  // namespace tessaline
