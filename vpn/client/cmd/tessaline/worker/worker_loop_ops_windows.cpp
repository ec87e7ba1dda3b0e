/*
 * Fills the records of slots through which the worker's connection phase reaches the tunnel, the
 * endpoint pinning, the guard and the clock. defaultWorkerLoopOps puts them together and reads the
 * schedule first, because the health slots take their values from it when they are made. Bring-up
 * goes through one process-wide replaceable operation. The three functions at the end work on a
 * finished record and settle what an empty guard means: lookup, publishing and teardown then go
 * ahead without one, while a guard that is given gets its say first.
 */
#include "vpn/client/cmd/tessaline/worker/worker_loop_ops_windows.h"

#include "vpn/client/cmd/tessaline/common/environment.h"

#include <string>
#include <thread>
#include <utility>

#include "base/format.h"
#include "base/strings.h"
#include "base/utf16.h"
#include "platform/win/processenv.h"
#include "tessaline/build_config.h"
#include "vpn/client/cmd/tessaline/common/run_marker.h"
#include "vpn/client/cmd/tessaline/guard/endpoint_lookup_windows.h"
#include "vpn/client/cmd/tessaline/guard/scoped_transition_admission_windows.h"
#include "vpn/client/cmd/tessaline/guard/scoped_transition_errors_windows.h"
#include "vpn/client/cmd/tessaline/leak/endpoint_pinning_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/netconfig_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/bringup_dispatch_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/tunnel_teardown_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/tunnel_telemetry_windows.h"
#include "vpn/client/cmd/tessaline/worker/run_folder_windows.h"
#include "vpn/client/cmd/tessaline/worker/transition_guard_ops_windows.h"

namespace tessaline {
namespace {

using namespace std::chrono_literals;

candidateTunnelOps defaultTunnelOps(const workerHealthSchedule& schedule) {
  candidateTunnelOps t;
  // Fetches the operation at each call instead of capturing it, so a fake installed after this
  // record was built is still the one that runs.
  t.bringUp = [](const std::string& runFolder, const transitionGuardPtr& guard,
                 const workerConfig& candidate) {
    return tunnelBringUpOperation().get()(runFolder, guard, candidate);
  };
  t.tearDown = [](const tunnelHandlePtr& h) { return tearDown(h); };
  tunnelHealthOps health = defaultTunnelHealthOps();
  // The two lambdas that use health capture it by value. Changing ops.schedule after the record is
  // built therefore does not reach the readiness and stale checks.
  health.schedule = schedule.health;
  // Dereferences h, so the caller must pass a non-empty handle. The same holds for stats,
  // diagnosticTelemetry, stale and logTelemetryEvent below.
  t.readinessError = [health](const tunnelHandlePtr& h) { return readinessErrorWith(*h, health); };
  t.stats = [](const tunnelHandlePtr& h) { return stats(*h); };
  t.diagnosticTelemetry = [](const tunnelHandlePtr& h) { return diagnosticTelemetry(*h); };
  t.stale = [health](const tunnelHandlePtr& h, std::chrono::system_clock::time_point baseline) {
    return staleWith(*h, baseline, health);
  };
  t.logPeriodicTelemetry = [](const tunnelHandlePtr& h, std::chrono::system_clock::time_point now,
                              const tunnelDiagnosticTelemetry& current) {
    logPeriodicTransportTelemetry(h.get(), now, current);
  };
  t.logTelemetryEvent = [](const tunnelHandlePtr& h, std::string_view phase,
                           const tunnelDiagnosticTelemetry& baseline,
                           const tunnelDiagnosticTelemetry& current, bool failed) {
    logDiagnosticTelemetry(*h, phase, baseline, current, failed);
  };
  t.exitIP = [](const tunnelHandlePtr& h, const workerConfig& cfg) {
    return vpnExitIP(h.get(), cfg);
  };
  return t;
}

endpointPinningOps defaultPinningOps() {
  endpointPinningOps p;
  p.pin = [](const std::vector<workerConfig>& unpinned, size_t initialCount,
             std::string_view runMarkerPath,
             const hostLookupFn& lookup) -> base::Result<pinnedCandidates> {
    // An empty lookup is replaced by systemEndpointLookup here, so callers may pass none. The
    // count goes in as an int and comes back as a size_t.
    auto pinned = pinWorkerEndpointCandidatesForWorker(
        unpinned, static_cast<int>(initialCount), runMarkerPath,
        lookup ? endpointHostLookup(lookup) : endpointHostLookup(systemEndpointLookup));
    if (!pinned.ok()) return pinned.error();
    // The initial count is taken from the pinning's result, not from the argument, so it belongs
    // to the list returned beside it.
    return pinnedCandidates{std::move(pinned->candidates),
                            static_cast<size_t>(pinned->initialCount)};
  };
  return p;
}

workerLoopClock systemLoopClock() {
  workerLoopClock c;
  // Steady time measures intervals and does not jump when the system clock is set. Wall time is
  // kept apart for the telemetry and stale slots, which take system_clock points.
  c.now = [] { return std::chrono::steady_clock::now(); };
  c.wallNow = [] { return std::chrono::system_clock::now(); };
  c.sleep = [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); };
  c.shouldRun = [](std::string_view marker) { return workerShouldRun(marker); };
  c.wait = waitOnLoopQueues;
  return c;
}

// Only shorter, positive values are taken: the override shrinks a schedule
// for tests and can never stretch the limits of a real run.
void shrink(std::chrono::nanoseconds& value, std::string_view text) {
  auto trimmed = base::trimSpace(text);
  // Nine digits are at most 999999999 ms, which fits both the int64_t sum and the later conversion
  // to nanoseconds, so the loop needs no overflow check. Leading zeros count towards the nine.
  if (trimmed.empty() || trimmed.size() > 9) return;
  int64_t ms = 0;
  for (char c : trimmed) {
    // One character that is not a digit, such as a sign or a point, drops the whole field and
    // leaves value as it was.
    if (c < '0' || c > '9') return;
    ms = ms * 10 + (c - '0');
  }
  auto d = std::chrono::milliseconds(ms);
  // With a value of 2 s, "500" gives 500 ms, while "3000" and "0" change nothing.
  if (ms > 0 && d < value) value = d;
}

}  // namespace

replaceableOperation<tunnelBringUpFn>& tunnelBringUpOperation() {
  // Made on the first call and shared by the whole process, so a replacement is seen by every
  // record that defaultTunnelOps builds.
  static replaceableOperation<tunnelBringUpFn> op(
      [](const std::string& runFolder, const transitionGuardPtr& guard,
         const workerConfig& candidate) -> base::Result<tunnelHandlePtr> {
        bringUpDispatchOps ops = defaultBringUpDispatchOps();
        ops.accepts = acceptsCandidate;
        return bringUpTunnelWithTransitionGuard(runFolder, guard, candidate, ops);
      });
  return op;
}

workerHealthSchedule workerHealthScheduleInForce() {
  // Without the build flag the environment variable is not even read, and the built-in values
  // stand.
  if (!build::kAllowEndpointOverride) return workerHealthSchedule{};
  return workerHealthScheduleFrom(environmentValue("TESSALINE_WORKER_HEALTH_SCHEDULE"));
}

workerHealthSchedule workerHealthScheduleFrom(std::string_view text) {
  workerHealthSchedule s;
  auto& i = s.health.activeIntervals;
  // The order of these pointers is the order of the fields in the text, so moving one changes what
  // existing schedule strings mean.
  std::chrono::nanoseconds* fields[] = {&s.tick,
                                        &s.readinessPoll,
                                        &s.readinessLimit,
                                        &s.health.handshakeAgeLimit,
                                        &i[0],
                                        &i[1],
                                        &i[2],
                                        &i[3]};
  std::string_view rest = text;
  for (auto* field : fields) {
    size_t comma = rest.find(',');
    // For "500,,4000" the tick becomes 500 ms, the empty second field leaves the readiness poll at
    // 1 s, the readiness limit drops from 10 s to 4 s, and the loop ends with the other five
    // untouched. A field that shrink rejects does not stop those after it, and text past the
    // eighth field is ignored.
    shrink(*field, rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return s;
}

std::optional<nativeLeakMonitorEvent> waitOnLoopQueues(
    const guardSignalChannel& guardChanges,
    const std::shared_ptr<base::Channel<nativeLeakMonitorEvent>>& monitorEvents,
    std::chrono::nanoseconds timer) {
  // The monitor queue takes precedence: when it is given, guardChanges is not looked at.
  if (monitorEvents) {
    if (auto ev = monitorEvents->recvFor(timer)) return ev;
    // Checked after the receive, so an event that was received is returned before the closing is
    // reported. Without this check a closed queue would look like a timer that ran out.
    if (monitorEvents->closed()) {
      return nativeLeakMonitorEvent{"monitor-events-closed", false,
                                    base::newError("native leak monitor stopped unexpectedly")};
    }
    return std::nullopt;
  }
  // A closed change queue would end every wait at once; the timer alone then.
  if (guardChanges && !guardChanges->closed()) {
    (void)guardChanges->recvFor(timer);
    // A guard signal and an expired timer both return nothing. The signal merely ends the wait
    // early, and the caller has to look at the guard itself.
    return std::nullopt;
  }
  std::this_thread::sleep_for(timer);
  return std::nullopt;
}

backoffClock backoffClockOf(const workerLoopClock& clock) {
  // Hands on the loop's own slots, so a fake clock in the loop drives the backoff as well.
  return backoffClock{clock.now, clock.sleep, clock.shouldRun};
}

workerLoopOps defaultWorkerLoopOps() {
  workerLoopOps ops;
  // Must come before defaultTunnelOps, which builds its health slots from this value.
  ops.schedule = workerHealthScheduleInForce();
  ops.tunnel = defaultTunnelOps(ops.schedule);
  ops.guard = scopedTransitionGuardOps();
  ops.pinning = defaultPinningOps();
  ops.clock = systemLoopClock();
  ops.writeStats = [](std::string_view path, int64_t received, int64_t sent,
                      std::string_view exitIP) { return writeStats(path, received, sent, exitIP); };
  return ops;
}

base::Result<hostLookupFn> endpointLookupForReconnect(const workerLoopOps& ops,
                                                      const transitionGuardPtr& guard,
                                                      const hostLookupFn& defaultLookup) {
  if (!guard) return defaultLookup;
  // With a guard, defaultLookup is not used even when leaseLookup fails. The error goes to the
  // caller, so names are not resolved outside the guard's lease.
  return ops.guard.leaseLookup(guard);
}

base::Error publishAttachedCandidate(const workerLoopOps& ops, const transitionGuardPtr& guard,
                                     const closablePtr& lease,
                                     const std::function<void()>& commit) {
  if (!guard) {
    // Without a guard there is no lock to take and lease is not used; commit runs at once and the
    // result is success.
    commit();
    return base::Error();
  }
  return ops.guard.publishAttached(guard, lease, commit);
}

base::Error tearDownCandidateWithTransitionGuard(const workerLoopOps& ops, const tunnelHandlePtr& h,
                                                 const transitionGuardPtr& guard) {
  // Tested before the guard, so tearing down nothing succeeds even when the guard is inactive.
  if (!h) return base::Error();
  // Returns before the tunnel is touched: after this error h is still up and still the caller's to
  // deal with.
  if (guard && !ops.guard.active(guard)) return errScopedTransitionGuardInactive;
  return ops.tunnel.tearDown(h);
}

}  // namespace tessaline
