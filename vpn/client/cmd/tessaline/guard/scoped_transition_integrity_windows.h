// The proof from Windows state that the guard's policy adapter still holds
// the machine: present, up, at 10.255.255.9/30 with an on-link 0.0.0.0/0,
// and the guard's adapters together strictly ahead of every other IPv4
// default route.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/ip_address.h"
#include "vpn/client/cmd/tessaline/common/luid.h"
#include "vpn/client/cmd/tessaline/guard/scoped_transition_errors_windows.h"
#include "vpn/client/cmd/tessaline/leak/native_policy_integrity_windows.h"

namespace tessaline {

struct scopedTransitionPolicyExpectation {
  interfaceLUID luid;
  base::ipPrefix address;       // 10.255.255.9/30, not masked
  base::ipPrefix defaultRoute;  // 0.0.0.0/0
  // The guard's other adapters (retired policies, a replacement in flight):
  // they stand with luid on one side of the winner test, so two policies of
  // the guard at the same metric never fail each other.
  std::vector<interfaceLUID> ownLUIDs;
};
// The expectation of a freshly started policy adapter.
scopedTransitionPolicyExpectation scopedTransitionPolicyExpectationFor(interfaceLUID luid);

using scopedTransitionPolicyProbe = std::function<base::Result<scopedTransitionPolicyObservation>(
    const scopedTransitionPolicyExpectation&)>;

template <class... A>
base::Error scopedTransitionPolicyIntegrityError(std::string_view format, const A&... args) {
  return base::errorf("%w: %s", errScopedTransitionPolicyIntegrity, base::sprintf(format, args...));
}

// True when the error wraps or joins a changed or unavailable physical network.
bool isScopedTransitionPhysicalLeaseError(const base::Error& err);

// The winner test over a group of adapters: luid must have a connected IPv4
// default route, and the best effective metric among luid and own must be
// strictly lower than that of every other interface.
base::Error verifyPolicyGroupOwnsIPv4Default(interfaceLUID luid,
                                             const std::vector<interfaceLUID>& own);

// Reads through the IP Helper table in force.
base::Result<scopedTransitionPolicyObservation> observeScopedTransitionPolicyIntegrity(
    const scopedTransitionPolicyExpectation& want);
base::Error validateScopedTransitionPolicyIntegrity(const scopedTransitionPolicyExpectation& want,
                                                    const scopedTransitionPolicyObservation& seen);
// An absent probe observes the host.
base::Error probeScopedTransitionPolicyIntegrity(const scopedTransitionPolicyExpectation& want,
                                                 const scopedTransitionPolicyProbe& probe);

}  // namespace tessaline
