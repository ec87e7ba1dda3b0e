// Making an invalidated lease current again: on the same network by
// re-securing and capturing it afresh; on a new network by starting a new
// policy there, proving it, switching to it and only then releasing the old
// one, so that the machine is never without a policy.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/ip_address.h"
#include "vpn/client/cmd/tessaline/common/luid.h"
#include "vpn/client/cmd/tessaline/common/worker_config.h"
#include "vpn/client/cmd/tessaline/guard/scoped_transition_guard_windows.h"
#include "vpn/client/cmd/tessaline/guard/scoped_transition_lease_windows.h"
#include "vpn/client/cmd/tessaline/leak/leak_mutation_windows.h"

namespace tessaline {

// A fresh look that finds the generation moved is retried this many times
// before the reconciliation gives up.
inline constexpr int scopedTransitionGenerationRechecks = 3;

// What a replacement policy router is started with, worked out from a
// configuration.
struct scopedTransitionReplacementRequest {
  std::string mode;
  std::vector<base::ipPrefix> prefixes;
  std::vector<std::string> domains;
  std::vector<std::string> applications;
  std::string policyKey;  // must equal the guard's
  int64_t mtu = 0;
  std::vector<std::string> vpnDNS;
  std::string dnsLogPath;
  std::string protocol;
  // The guard's adapters when the start begins: the new adapter's winner
  // test counts them on its side.
  std::vector<interfaceLUID> ownLUIDs;
};

// Called as soon as the new adapter's LUID is known, before it carries an
// address or route, so that the guard counts it as its own from then on.
using scopedTransitionLUIDFound = std::function<void(interfaceLUID luid)>;

struct scopedTransitionReconcileOps {
  std::function<base::Result<dnsRecordList>(const scopedTransitionGuardPtr& guard,
                                            const std::set<interfaceLUID>& excluded)>
      resecure;
  std::function<base::Result<scopedTransitionLeaseCapture>(const dnsRecordList& records,
                                                           const std::set<interfaceLUID>& excluded)>
      capture;
  std::function<base::Result<bool>(const std::set<interfaceLUID>& excluded,
                                   const dnsRecordList& records)>
      otherDNSExposed;
  // Whether any IPv6 default route is present.
  std::function<base::Result<bool>()> ipv6DefaultPresent;
  std::function<base::Result<scopedTransitionReplacementRequest>(const workerConfig& cfg)>
      routerRequest;
  std::function<scopedTransitionRouterStart(
      int proxyPort, const scopedTransitionReplacementRequest& req,
      const scopedTransitionPhysicalLease& lease, const scopedTransitionLUIDFound& found)>
      startRouter;
  std::function<base::Error(const scopedTransitionPolicyExpectation& want,
                            const scopedTransitionPolicyProbe& probe)>
      probe;
  // The verified release of one policy within 1 s.
  std::function<releaseOutcome(const scopedTransitionGuardPtr& guard, const closablePtr& router,
                               interfaceLUID luid)>
      release;
  std::function<void(const std::string& reason)> flush;
};
scopedTransitionReconcileOps defaultScopedTransitionReconcileOps();

// What only the worker can bind (the router and the traffic policy live in
// the bring-up): until bound, a replacement fails closed.
struct scopedTransitionReplacementBinding {
  std::function<base::Result<scopedTransitionReplacementRequest>(const workerConfig& cfg)>
      routerRequest;
  std::function<scopedTransitionRouterStart(
      int proxyPort, const scopedTransitionReplacementRequest& req,
      const scopedTransitionPhysicalLease& lease, const scopedTransitionLUIDFound& found)>
      startRouter;
};
void bindScopedTransitionReplacement(scopedTransitionReplacementBinding binding);

base::Error reconcilePhysicalLease(const scopedTransitionGuardPtr& guard, const workerConfig& cfg,
                                   const scopedTransitionPhysicalLeaseObservation& observed);
base::Error reconcilePhysicalLeaseWith(const scopedTransitionGuardPtr& guard,
                                       const workerConfig& cfg,
                                       const scopedTransitionPhysicalLeaseObservation& observed,
                                       const scopedTransitionReconcileOps& ops);
base::Error replacePhysicalLeaseWith(const scopedTransitionGuardPtr& guard, const workerConfig& cfg,
                                     const scopedTransitionPhysicalLease& observed,
                                     const scopedTransitionReconcileOps& ops);

}  // namespace tessaline
