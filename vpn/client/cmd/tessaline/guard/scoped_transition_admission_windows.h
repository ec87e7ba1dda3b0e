// Candidate admission behind the guard: whether a candidate's traffic
// policy is the one the guard protects and its physical network still the
// leased one, the route to its endpoint, its attachment to the relay, and
// the publication of "up" only while that very attachment holds.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/ip_address.h"
#include "vpn/client/cmd/tessaline/common/closable.h"
#include "vpn/client/cmd/tessaline/common/worker_config.h"
#include "vpn/client/cmd/tessaline/guard/scoped_transition_guard_windows.h"
#include "vpn/client/cmd/tessaline/guard/scoped_transition_lease_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/netconfig_windows.h"

namespace tessaline {

// The four normalised fields joined by 0x01, lists by 0x00.
std::string scopedTransitionPolicyKey(std::string_view mode,
                                      const std::vector<std::string>& domains,
                                      const std::vector<std::string>& applications,
                                      const std::vector<std::string>& dns);

// "only_domains" only for exactly that text.
std::string scopedTransitionTrafficMode(std::string_view mode);

// The key's inputs as the start and the admission read them from a
// configuration: parsed domains, normalised applications, DNS as texts.
struct scopedTransitionPolicyInputs {
  std::string mode;
  std::vector<std::string> domains;
  std::vector<std::string> applications;
  std::vector<std::string> dns;
};
base::Result<scopedTransitionPolicyInputs> scopedTransitionPolicyInputsOf(const workerConfig& cfg);
std::string scopedTransitionPolicyKeyOf(const scopedTransitionPolicyInputs& in);

// The DNS field of a configuration as address texts, invalid entries left
// out.
std::vector<std::string> scopedTransitionDNSStrings(std::string_view text);

// The configuration's policy against a guard's key; none when it matches.
base::Error acceptsPolicyKey(std::string_view guardKey, const workerConfig& cfg);

// An observation of the guard's physical lease: its state, or the error.
using scopedTransitionLeaseObserver =
    std::function<base::Result<scopedTransitionPhysicalLeaseObservation>(
        const scopedTransitionGuardPtr&)>;

// Absent guard: every candidate passes. The lease is observed only for a
// policy the guard protects.
base::Error acceptsPolicy(const scopedTransitionGuardPtr& guard, const workerConfig& cfg);
base::Error acceptsWith(const scopedTransitionGuardPtr& guard, const workerConfig& cfg,
                        const scopedTransitionLeaseObserver& observe);
// The guard's admission: its policy, a current lease, and still active.
base::Error acceptsCandidate(const scopedTransitionGuardPtr& guard, const workerConfig& cfg);

base::Result<defaultRoute> candidatePhysicalRoute(const scopedTransitionGuardPtr& guard);
base::Result<defaultRoute> candidateEndpointRoute(const scopedTransitionGuardPtr& guard,
                                                  const base::ipAddress& endpoint);
base::Result<scopedTransitionPhysicalLease> endpointPhysicalLease(
    const scopedTransitionGuardPtr& guard);

base::Result<closablePtr> attachProxy(const scopedTransitionGuardPtr& guard, int port);
// commit runs under the guard's state lock: short work only, no guard call.
base::Error publishAttachedCandidate(const scopedTransitionGuardPtr& guard,
                                     const closablePtr& lease, const std::function<void()>& commit);

}  // namespace tessaline
