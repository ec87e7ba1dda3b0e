// The scoped transition guard: one per worker with the kill switch on. It
// holds the machine closed between candidates and across changes of the
// physical network through its policy router, the transition relay and the
// leak barriers. This is its record, shared by reference between the main
// loop, the Windows change callbacks and the guard's own tasks.
//
// Locks are taken in the order closeMu, barrierMu, mu. A holder of mu takes
// no other guard lock, and never makes a Windows change, writes the leak
// state or waits for another thread under it; relay Attach and Revoke (which
// take the relay's innermost lock) are the exception.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/error.h"
#include "vpn/client/cmd/tessaline/common/closable.h"
#include "vpn/client/cmd/tessaline/common/luid.h"
#include "vpn/client/cmd/tessaline/guard/scoped_transition_errors_windows.h"
#include "vpn/client/cmd/tessaline/guard/scoped_transition_integrity_windows.h"
#include "vpn/client/cmd/tessaline/guard/scoped_transition_release_windows.h"
#include "vpn/client/cmd/tessaline/guard/transition_relay_windows.h"
#include "vpn/client/cmd/tessaline/leak/dns_barrier_reservation_windows.h"
#include "vpn/client/cmd/tessaline/leak/leak_records.h"
#include "vpn/client/cmd/tessaline/netconfig/netconfig_windows.h"

namespace tessaline {

struct scopedTransitionPhysicalLease {
  defaultRoute route;                // the physical IPv4 default route
  std::string interfaceName;         // the adapter's alias, trimmed
  std::vector<base::ipAddress> dns;  // normalised IPv4 servers

  bool operator==(const scopedTransitionPhysicalLease&) const = default;
};

// A policy router's start: a router that exists comes back with its error.
struct scopedTransitionRouterStart {
  closablePtr router;
  interfaceLUID luid;
  base::Error err;
};

// A registered Windows change callback; Unregister waits for callbacks in
// flight to end.
struct networkChangeRegistration {
  virtual ~networkChangeRegistration() = default;
  virtual base::Error Unregister() = 0;
};
using networkChangeRegistrationPtr = std::shared_ptr<networkChangeRegistration>;

// An empty signal. The change queue holds at most one; the closing monitor's
// stop and done signals are channels that get closed.
using guardSignal = std::monostate;
using guardSignalChannel = std::shared_ptr<base::Channel<guardSignal>>;

// The calls a started guard makes beyond its record (its close and closing
// monitor); set by the start.
struct scopedTransitionGuardServices;

// How far traffic fails closed between candidates.
enum class scopedTransitionScope {
  full,   // "all_traffic_fail_closed_between_candidates"
  split,  // "vpn_branch_fail_closed_direct_branch_preserved"
};
const char* scopedTransitionScopeBehavior(scopedTransitionScope scope);

struct scopedTransitionLeaseWatch;

struct scopedTransitionGuard {
  std::mutex mu;  // the state lock
  // Every barrier and policy change, start and end of a close; timed, so a
  // change callback can give way to a close that waits for it.
  std::mutex barrierMu;
  std::mutex closeMu;  // held for the whole of each Close

  closablePtr router;  // the current policy's application router
  scopedTransitionRelayPtr relay;
  interfaceLUID luid;  // the current policy adapter
  // A replacement policy being started: its adapter stands on the guard's
  // side of every winner test as soon as its LUID is known; 0 for none.
  interfaceLUID replacementLUID;
  scopedTransitionPolicyExpectation policyExpected;
  scopedTransitionPolicyProbe policyProbe;
  base::Error policyErr;  // sticky once set

  defaultRouteV6 origGatewayV6;
  bool ipv6Blocked = false;
  std::vector<defaultRouteV6> ipv6Gateways;
  // Defaults of another router on a network of ipv6Gateways, deleted by a
  // re-secure: in the record before their delete, never put back.
  std::vector<defaultRouteV6> removedV6;
  std::vector<interfaceDNS> blockedDNS;
  // The user's physical IPv4 defaults, named from the guard's start and
  // removed once the policy was lost; while lossClosed the close leaves them
  // and every barrier to the recovery.
  std::vector<defaultRoute> ipv4Gateways;
  // Other gateways on their networks found at a loss: deleted, never put back.
  std::vector<defaultRoute> removedV4;
  bool lossClosed = false;
  std::shared_ptr<scopedDNSBarrierReservation> dnsBarrier;
  int proxyPort = 0;
  std::string policyKey;
  scopedTransitionScope scope = scopedTransitionScope::full;
  scopedTransitionPhysicalLease physicalLease;

  uint64_t generation = 1;
  bool invalidated = false;
  guardSignalChannel changes =
      std::make_shared<base::Channel<guardSignal>>(1, base::OverflowPolicy::dropNewest);
  networkChangeRegistrationPtr routeWatcher;
  networkChangeRegistrationPtr ifaceWatcher;

  std::vector<scopedTransitionPolicy> retired;
  std::map<scopedTransitionPolicy, scopedTransitionPolicyCloseStatePtr> policyClosers;
  // The host calls of policy releases; none means the host's own.
  std::shared_ptr<const scopedTransitionReleaseOps> releaseOps;

  // The lease watch's operations and background tasks; made on first use.
  std::shared_ptr<scopedTransitionLeaseWatch> leaseWatch;

  std::string dir;  // the run folder with the leak-state file
  bool active = false;
  bool closing = false;
  bool closed = false;
  bool closingReassertRunning = false;
  uint64_t closingReassertGeneration = 0;
  guardSignalChannel closingMonitorStop;  // none while no closing monitor runs
  guardSignalChannel closingMonitorDone;
  std::shared_ptr<const scopedTransitionGuardServices> services;
};
using scopedTransitionGuardPtr = std::shared_ptr<scopedTransitionGuard>;

// Every operation below accepts an absent guard (nullptr).

// The guard's own adapters under mu: the current policy, every retired one
// and a replacement in flight, without zeros. Call with mu held.
std::vector<interfaceLUID> guardPolicyLUIDsLocked(const scopedTransitionGuard& g);

// Policy integrity.
interfaceLUID expectedPolicyLUID(scopedTransitionGuard* g);
// Probes on copies taken under mu; a recorded failure comes back unchanged.
base::Error verifyPolicyIntegrity(scopedTransitionGuard* g);
// Records the first failure for good (revoking the relay and signalling the
// change queue once); returns the recorded failure.
base::Error invalidatePolicyIntegrity(scopedTransitionGuard* g, const std::string& reason,
                                      const base::Error& err);

// Policy release bookkeeping.
// Keeps an unverified policy for the final clean-up; only while active.
void retainScopedTransitionPolicy(scopedTransitionGuard* g, const closablePtr& router,
                                  interfaceLUID luid);
// The policy's close state, created on first use and kept across releases.
scopedTransitionPolicyCloseStatePtr policyCloseState(scopedTransitionGuard* g,
                                                     const closablePtr& router, interfaceLUID luid);
using scopedTransitionPolicyReleaseFn = std::function<releaseOutcome(
    const closablePtr& router, interfaceLUID luid, const scopedTransitionPolicyCloseStatePtr& state,
    std::chrono::nanoseconds limit)>;
releaseOutcome releaseScopedTransitionPolicyWith(scopedTransitionGuard* g,
                                                 const closablePtr& router, interfaceLUID luid,
                                                 std::chrono::nanoseconds limit,
                                                 const scopedTransitionPolicyReleaseFn& release);
// Drops the entry only while it is still this very close state.
void forgetReleasedPolicyCloseState(scopedTransitionGuard* g, const closablePtr& router,
                                    interfaceLUID luid,
                                    const scopedTransitionPolicyCloseStatePtr& state);

}  // namespace tessaline
