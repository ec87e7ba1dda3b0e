#include "vpn/client/cmd/tessaline/worker/candidate_sweep_windows.h"

#include <atomic>
#include <chrono>
#include <cstdint>

#include "base/format.h"
#include "platform/win/processthreadsapi.h"
#include "vpn/client/cmd/tessaline/common/run_marker.h"
#include "vpn/client/cmd/tessaline/diag/diagnostic_windows.h"
#include "vpn/client/cmd/tessaline/guard/scoped_transition_errors_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/netconfig_windows.h"
#include "vpn/client/cmd/tessaline/worker/connection_identity_windows.h"

namespace tessaline {
namespace {

using namespace std::chrono_literals;

std::atomic<uint64_t> attemptCounter{0};

sweepOutcome failure(size_t start, base::Error err) {
  return sweepOutcome{nullptr, start, false, std::move(err)};
}

bool endsSweep(const base::Error& err) {
  return base::is(err, errTunnelCleanupIncomplete) ||
         base::is(err, errScopedTransitionPhysicalNetworkChanged) ||
         base::is(err, errScopedTransitionPhysicalNetworkUnavailable);
}

// One candidate of the sweep: what its log lines and its handle carry.
struct attempt {
  const workerConfig* candidate = nullptr;
  std::string label;
  std::string id;
  std::string configFP;
  std::string identityFP;
  std::chrono::steady_clock::time_point start;
  tunnelDiagnosticTelemetry baseline;
};

// The sweep's state across its attempts.
struct sweep {
  const workerLoopOps& ops;
  const std::string& runFolder;
  std::string_view runMarker;
  const transitionGuardPtr& guard;
  tunnelHandlePtr* held;

  std::chrono::nanoseconds elapsed(const attempt& a) const {
    return base::roundDuration(ops.clock.now() - a.start, 1ms);
  }
  void hold(const tunnelHandlePtr& h) const {
    if (held) *held = h;
  }
  base::Error tearDownHeld(const tunnelHandlePtr& h) const {
    base::Error err = tearDownCandidateWithTransitionGuard(ops, h, guard);
    hold(nullptr);
    return err;
  }
  void event(const tunnelHandlePtr& h, const attempt& a, std::string_view name, bool failed) const {
    ops.tunnel.logTelemetryEvent(h, name, a.baseline, ops.tunnel.diagnosticTelemetry(h), failed);
  }
};

attempt beginAttempt(const workerConfig& candidate, size_t k, size_t n) {
  attempt a;
  a.candidate = &candidate;
  a.label = workerConnectionLabel(candidate);
  a.id = nextWorkerAttemptID();
  std::tie(a.configFP, a.identityFP) = logWorkerConnectionConfig(a.id, candidate);
  diagnosticLogf("connection attempt; attempt=%s candidate=%d/%d label=%s endpoint=%s", a.id,
                 static_cast<uint64_t>(k + 1), static_cast<uint64_t>(n), a.label,
                 workerEndpoint(candidate));
  return a;
}

void stampHandle(const sweep& s, const tunnelHandlePtr& h, attempt& a) {
  h->connectionLabel = a.label;
  h->attemptID = a.id;
  h->configFingerprint = a.configFP;
  h->identityFingerprint = a.identityFP;
  a.baseline = s.ops.tunnel.diagnosticTelemetry(h);
  h->lastTransportTelemetry = a.baseline;
  h->lastTransportTelemetryAt = s.ops.clock.wallNow();
}

struct readinessVerdict {
  bool ready = false;
  bool ends = false;  // the sweep ends with err
  base::Error err;
};

readinessVerdict stopDuringReadiness(const sweep& s, const tunnelHandlePtr& h, const attempt& a) {
  s.event(h, a, "readiness_cancelled", false);
  base::Error td = s.tearDownHeld(h);
  if (td) {
    return {
        false, true,
        base::join(errWorkerStopRequested, base::errorf("%w: %v", errTunnelCleanupIncomplete, td))};
  }
  return {false, true, errWorkerStopRequested};
}

readinessVerdict admit(const sweep& s, const tunnelHandlePtr& h, const attempt& a) {
  if (s.guard) {
    if (base::Error refused = s.ops.guard.accepts(s.guard, *a.candidate)) {
      s.event(h, a, "readiness_physical_lease_changed", true);
      base::Error td = s.tearDownHeld(h);
      if (td) refused = base::join(refused, base::errorf("%w: %v", errTunnelCleanupIncomplete, td));
      return {false, true, refused};
    }
  }
  s.event(h, a, "readiness_ok", false);
  diagnosticLogf("connection attempt succeeded; attempt=%s label=%s elapsed=%s", a.id, a.label,
                 s.elapsed(a));
  return {true, false, base::Error()};
}

// Tests until the deadline, at least once however long the bring-up took.
readinessVerdict awaitReadiness(const sweep& s, const tunnelHandlePtr& h, const attempt& a) {
  const auto deadline = a.start + s.ops.schedule.readinessLimit;
  base::Error last;
  for (;;) {
    if (!s.ops.clock.shouldRun(s.runMarker)) return stopDuringReadiness(s, h, a);
    base::Error notReady = s.ops.tunnel.readinessError(h);
    if (!notReady) return admit(s, h, a);
    last = base::errorf("%s: %w", a.label, notReady);
    if (!(s.ops.clock.now() < deadline)) break;
    s.ops.clock.sleep(s.ops.schedule.readinessPoll);
  }
  s.event(h, a, "readiness_failed", true);
  if (base::Error td = s.tearDownHeld(h)) {
    return {false, true, base::errorf("%w: %s: %v", errTunnelCleanupIncomplete, a.label, td)};
  }
  diagnosticLogf("connection readiness timed out; attempt=%s label=%s elapsed=%s error=%v", a.id,
                 a.label, s.elapsed(a), last);
  return {false, false, last};
}

bool anyNeedsGuard(const workerLoopOps& ops, const std::vector<workerConfig>& candidates) {
  for (const auto& c : candidates) {
    if (ops.guard.needsGuard(c)) return true;
  }
  return false;
}

}  // namespace

std::string nextWorkerAttemptID() {
  uint64_t n = attemptCounter.fetch_add(1) + 1;
  return std::to_string(win::GetCurrentProcessId()) + "-" + std::to_string(n);
}

sweepOutcome reconnectWithTransitionGuard(const workerLoopOps& ops,
                                          const std::vector<workerConfig>& candidates,
                                          const std::string& runFolder, size_t start,
                                          std::string_view runMarkerPath,
                                          const transitionGuardPtr& guard,
                                          tunnelHandlePtr* heldCandidate) {
  if (!guard && anyNeedsGuard(ops, candidates)) {
    return failure(start, base::newError("Kill Switch transition requires a stable policy guard"));
  }
  const size_t n = candidates.size();
  diagnosticLogf("connection sweep started; candidates=%d start_index=%d", static_cast<uint64_t>(n),
                 static_cast<uint64_t>(start));
  sweep s{ops, runFolder, runMarkerPath, guard, heldCandidate};
  base::Error last;
  for (size_t k = 0; k < n; ++k) {
    if (!ops.clock.shouldRun(runMarkerPath)) return failure(start, errWorkerStopRequested);
    const size_t index = (start + k) % n;
    attempt a = beginAttempt(candidates[index], k, n);
    a.start = ops.clock.now();
    auto up = ops.tunnel.bringUp(runFolder, guard, candidates[index]);
    if (!up.ok()) {
      base::Error err = base::errorf("%s: %w", a.label, up.error());
      diagnosticLogf(
          "connection setup failed; attempt=%s label=%s elapsed=%s config_fp=%s identity_fp=%s "
          "error=%v",
          a.id, a.label, s.elapsed(a), a.configFP, a.identityFP, up.error());
      if (endsSweep(up.error())) return failure(start, err);
      last = err;
      continue;
    }
    tunnelHandlePtr h = *up;
    s.hold(h);
    stampHandle(s, h, a);
    readinessVerdict v = awaitReadiness(s, h, a);
    if (v.ready) return sweepOutcome{h, index, true, base::Error()};
    if (v.ends) return failure(start, v.err);
    last = v.err;
  }
  diagnosticLogf("connection sweep failed; candidates=%d error=%v", static_cast<uint64_t>(n), last);
  return failure(start, last);
}

}  // namespace tessaline
