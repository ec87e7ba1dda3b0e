// The calls the worker's connection phase makes into the tunnel, the scoped
// transition guard, the endpoint pinning, the speed test and the clock, as
// records of slots. Where the owner of a call is not part of this build its
// default fails closed: it reports what is missing and changes nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "vpn/client/cmd/tessaline/common/closable.h"
#include "vpn/client/cmd/tessaline/common/luid.h"
#include "vpn/client/cmd/tessaline/common/worker_config.h"
#include "vpn/client/cmd/tessaline/guard/scoped_transition_integrity_windows.h"
#include "vpn/client/cmd/tessaline/guard/scoped_transition_ops_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/tunnel_handle_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/tunnel_health_windows.h"
#include "vpn/client/cmd/tessaline/worker/connection_identity_windows.h"
#include "vpn/client/cmd/tessaline/worker/replaceable_operation.h"

namespace tessaline {

// The guard's own state; the worker only hands it back to the guard's calls.
// None (an empty pointer) is valid everywhere and means no guard.
struct scopedTransitionGuard;
using transitionGuardPtr = std::shared_ptr<scopedTransitionGuard>;

// Every address of a VPN server's host name, as texts; cancelled when ctx
// ends.
using hostLookupFn = std::function<base::Result<std::vector<std::string>>(
    const base::ContextPtr& ctx, const std::string& host)>;

struct pinnedCandidates {
  std::vector<workerConfig> list;
  size_t initialCount = 0;
};

enum class physicalLeaseState : uint8_t { current = 0, stale = 1, exposed = 2, changed = 3 };

// What the guard saw of the physical network; err is set when it could not
// look (the lease may then be empty).
struct physicalLeaseObservation {
  std::shared_ptr<const void> lease;
  physicalLeaseState state = physicalLeaseState::current;
  uint64_t generation = 0;
  base::Error err;
};

using tunnelBringUpFn = base::Result<tunnelHandlePtr>(const std::string& runFolder,
                                                      const transitionGuardPtr& guard,
                                                      const workerConfig& candidate);
// The one way to bring a candidate up; tests put a fake in its place.
replaceableOperation<tunnelBringUpFn>& tunnelBringUpOperation();

struct candidateTunnelOps {
  std::function<tunnelBringUpFn> bringUp;
  std::function<base::Error(const tunnelHandlePtr&)> tearDown;
  std::function<base::Error(const tunnelHandlePtr&)> readinessError;
  std::function<tunnelDiagnosticTelemetry(const tunnelHandlePtr&)> stats;
  std::function<tunnelDiagnosticTelemetry(const tunnelHandlePtr&)> diagnosticTelemetry;
  std::function<bool(const tunnelHandlePtr&, std::chrono::system_clock::time_point baseline)> stale;
  std::function<void(const tunnelHandlePtr&, std::chrono::system_clock::time_point now,
                     const tunnelDiagnosticTelemetry&)>
      logPeriodicTelemetry;
  // A readiness event with the counters of the bring-up and of now.
  std::function<void(const tunnelHandlePtr&, std::string_view event,
                     const tunnelDiagnosticTelemetry& baseline,
                     const tunnelDiagnosticTelemetry& now, bool failure)>
      logTelemetryEvent;
  std::function<std::string(const tunnelHandlePtr&, const workerConfig&)> exitIP;
};

struct transitionGuardOps {
  std::function<bool(const workerConfig&)> needsGuard;
  std::function<base::Result<transitionGuardPtr>(const std::string& runFolder,
                                                 const workerConfig& first)>
      start;
  std::function<base::Error(const transitionGuardPtr&)> close;
  std::function<bool(const transitionGuardPtr&)> active;
  std::function<base::Error(const transitionGuardPtr&, const workerConfig&)> accepts;
  std::function<physicalLeaseObservation(const transitionGuardPtr&)> observe;
  std::function<void(const transitionGuardPtr&, std::string_view reason)> invalidate;
  std::function<base::Error(const transitionGuardPtr&, const workerConfig&,
                            const physicalLeaseObservation&)>
      reconcile;
  std::function<std::vector<interfaceLUID>(const transitionGuardPtr&)> excludedPolicyLUIDs;
  std::function<base::Error(const transitionGuardPtr&, const std::vector<interfaceLUID>&)>
      securePhysicalDNS;
  // A lookup through the resolvers of the guard's current physical lease.
  std::function<base::Result<hostLookupFn>(const transitionGuardPtr&)> leaseLookup;
  // Runs commit under the guard's lock while the candidate's relay lease is
  // attached.
  std::function<base::Error(const transitionGuardPtr&, const closablePtr& lease,
                            const std::function<void()>& commit)>
      publishAttached;
  std::function<guardSignalChannel(const transitionGuardPtr&)> changeNotifications;
};

struct endpointPinningOps {
  std::function<base::Result<pinnedCandidates>(const std::vector<workerConfig>& unpinned,
                                               size_t initialCount, std::string_view runMarkerPath,
                                               const hostLookupFn& lookup)>
      pin;
  // The system resolver; empty lets the pinning use its own.
  hostLookupFn systemLookup;
};

// A measurement in progress; only the speed test looks inside.
struct workerSpeedTestRun;
using workerSpeedTestRunPtr = std::shared_ptr<workerSpeedTestRun>;

struct workerSpeedTestOps {
  // Finishes and reports the run when its result is in, without waiting;
  // true when the run is over.
  std::function<bool(const workerSpeedTestRunPtr&, const tunnelHandlePtr& active)> collect;
  // Reads a waiting request and starts its run; none when there is none or
  // it was refused (logged). Empty: no request is served.
  std::function<workerSpeedTestRunPtr(const tunnelHandlePtr& active, std::string_view token)> serve;
};

// The intervals of the loop, of the readiness test and of the health test,
// and the handshake age past which a device tunnel is stale.
struct workerHealthSchedule {
  std::chrono::nanoseconds tick = std::chrono::seconds(2);
  std::chrono::nanoseconds readinessPoll = std::chrono::seconds(1);
  std::chrono::nanoseconds readinessLimit = std::chrono::seconds(10);
  tunnelHealthSchedule health;
};
// The built-in schedule. Builds that allow endpoint overrides let
// TESSALINE_WORKER_HEALTH_SCHEDULE shorten any of its values for the
// end-to-end suites: milliseconds separated by commas, in the order tick,
// readiness poll, readiness limit, handshake age limit, then the four health
// intervals; an empty field keeps its value.
workerHealthSchedule workerHealthScheduleInForce();
workerHealthSchedule workerHealthScheduleFrom(std::string_view text);

struct workerLoopClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<std::chrono::system_clock::time_point()> wallNow;
  std::function<void(std::chrono::nanoseconds)> sleep;
  std::function<bool(std::string_view runMarker)> shouldRun;
  // The loop's wait: the first of the timer and the one queue given (the
  // guard's, or else the leak monitor's). A monitor event comes back.
  std::function<std::optional<nativeLeakMonitorEvent>(
      const guardSignalChannel& guardChanges,
      const std::shared_ptr<base::Channel<nativeLeakMonitorEvent>>& monitorEvents,
      std::chrono::nanoseconds timer)>
      wait;
};
backoffClock backoffClockOf(const workerLoopClock& clock);
// The host's wait of the loop: the queue given, else the timer alone. A
// closed monitor queue is the monitor's failure.
std::optional<nativeLeakMonitorEvent> waitOnLoopQueues(
    const guardSignalChannel& guardChanges,
    const std::shared_ptr<base::Channel<nativeLeakMonitorEvent>>& monitorEvents,
    std::chrono::nanoseconds timer);

struct workerLoopOps {
  candidateTunnelOps tunnel;
  transitionGuardOps guard;
  endpointPinningOps pinning;
  workerSpeedTestOps speedTest;
  workerLoopClock clock;
  workerHealthSchedule schedule;
  std::function<base::Error(std::string_view path, int64_t received, int64_t sent,
                            std::string_view exitIP)>
      writeStats;
};
workerLoopOps defaultWorkerLoopOps();

// The guard services that take none for no guard.
base::Result<hostLookupFn> endpointLookupForReconnect(const workerLoopOps& ops,
                                                      const transitionGuardPtr& guard,
                                                      const hostLookupFn& defaultLookup);
base::Error publishAttachedCandidate(const workerLoopOps& ops, const transitionGuardPtr& guard,
                                     const closablePtr& lease, const std::function<void()>& commit);
// The worker's only way to tear a candidate down.
base::Error tearDownCandidateWithTransitionGuard(const workerLoopOps& ops, const tunnelHandlePtr& h,
                                                 const transitionGuardPtr& guard);

}  // namespace tessaline
