// The release of a policy (an application router and its adapter). A release
// counts only when Windows shows that the adapter owns no IPv4 routing state
// any more; a returned Close proves nothing. The router's Close runs on a
// task of its own, at most twice per policy, and is never waited for.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "vpn/client/cmd/tessaline/common/closable.h"
#include "vpn/client/cmd/tessaline/common/luid.h"

namespace tessaline {

// One look at Windows state for an interface LUID.
struct scopedTransitionPolicyRemovalObservation {
  bool interfacePresent = false;
  bool interfaceUp = false;
  int64_t ipv4Routes = 0;
  int64_t ipv4Addresses = 0;

  // A down adapter without IPv4 state counts as removed; an up one never.
  bool safelyRemoved() const {
    return ipv4Routes == 0 && ipv4Addresses == 0 && !(interfacePresent && interfaceUp);
  }
};

struct releaseOutcome {
  bool released = false;
  base::Error err;
};

struct retainOutcome {
  bool retained = false;
  base::Error err;
};

// One policy instance; the router compares by identity. Either part may be
// missing.
struct scopedTransitionPolicy {
  closablePtr router;
  interfaceLUID luid;

  bool operator==(const scopedTransitionPolicy& o) const {
    return router == o.router && luid == o.luid;
  }
  bool operator<(const scopedTransitionPolicy& o) const {
    if (router != o.router) return std::less<const closable*>()(router.get(), o.router.get());
    return luid < o.luid;
  }
};

// The host calls of a release; tests replace single slots.
struct scopedTransitionReleaseOps {
  std::function<base::Result<scopedTransitionPolicyRemovalObservation>(interfaceLUID luid)> observe;
  // Removes the adapter's IPv4 routes and addresses and proves both gone.
  std::function<base::Error(interfaceLUID luid)> deconfigure;
  // Takes a managed adapter down; does nothing for an empty name.
  std::function<base::Error(const base::ContextPtr& ctx, const std::string& name)> disable;
  // The adapter's alias.
  std::function<base::Result<std::string>(interfaceLUID luid)> alias;
  // Starts a background task that is never joined.
  std::function<void(std::function<void()>)> spawn;
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::nanoseconds)> sleep;
};
scopedTransitionReleaseOps defaultScopedTransitionReleaseOps();

// The release progress of one policy, kept across release attempts. Touched
// only by the thread releasing the policy; the close task reaches it only
// through its one-slot channel.
class scopedTransitionPolicyCloseState {
 public:
  scopedTransitionPolicyCloseState(scopedTransitionPolicy policy,
                                   std::shared_ptr<const scopedTransitionReleaseOps> ops);

  void startRouterCloseIfNeeded();
  // Takes a finished attempt's result; never waits.
  void collectRouterClose();
  // Takes the running attempt's result, waiting at most limit; false when
  // it still runs.
  bool awaitRouterClose(std::chrono::nanoseconds limit);
  // One clean-up pass: deconfigure, start a close, disable the adapter.
  base::Error retry(const base::ContextPtr& ctx);
  base::Error terminalRouterCloseError();

  const scopedTransitionPolicy policy;
  std::string managedInterfaceName;
  std::function<base::Error()> routerClose;
  std::shared_ptr<base::Channel<base::Error>> routerCloseDone;
  bool routerCloseRunning = false;
  bool routerCloseSucceeded = false;
  int routerCloseAttempts = 0;
  base::Error lastRouterCloseErr;

  const std::shared_ptr<const scopedTransitionReleaseOps>& ops() const { return ops_; }

 private:
  std::shared_ptr<const scopedTransitionReleaseOps> ops_;
};
using scopedTransitionPolicyCloseStatePtr = std::shared_ptr<scopedTransitionPolicyCloseState>;

scopedTransitionPolicyCloseStatePtr newScopedTransitionPolicyCloseState(const closablePtr& router,
                                                                        interfaceLUID luid);
scopedTransitionPolicyCloseStatePtr newScopedTransitionPolicyCloseStateWith(
    std::shared_ptr<const scopedTransitionReleaseOps> ops, const closablePtr& router,
    interfaceLUID luid);

// Counts the LUID's rows in the IPv4 route and address tables; a missing
// interface is reported absent, not as an error.
base::Result<scopedTransitionPolicyRemovalObservation> observeScopedTransitionPolicyRemoval(
    interfaceLUID luid);

using policyObserveFn =
    std::function<base::Result<scopedTransitionPolicyRemovalObservation>(interfaceLUID luid)>;
using policyRetryFn = std::function<base::Error(const closablePtr& router, interfaceLUID luid)>;

// Polls until every policy is proven removed, running retry for each one
// still seen between polls. sleep and mayContinue may be absent.
releaseOutcome waitScopedTransitionPoliciesReleasedWith(
    const std::vector<scopedTransitionPolicy>& policies, int polls,
    const std::function<void()>& sleep, const std::function<bool()>& mayContinue,
    const policyObserveFn& observe, const policyRetryFn& retry);
// A 50 ms poll step within the limit (0 or less means 50 ms).
releaseOutcome waitScopedTransitionPoliciesReleased(
    const std::vector<scopedTransitionPolicy>& policies, std::chrono::nanoseconds limit,
    const policyRetryFn& retry);
releaseOutcome waitScopedTransitionPoliciesReleasedUsing(
    const scopedTransitionReleaseOps& ops, const std::vector<scopedTransitionPolicy>& policies,
    std::chrono::nanoseconds limit, const policyRetryFn& retry);

// state may be absent: a new one is made with the default operations (or,
// for the With form, the given ones).
releaseOutcome releaseScopedTransitionPolicyWithState(const closablePtr& router, interfaceLUID luid,
                                                      scopedTransitionPolicyCloseStatePtr state,
                                                      std::chrono::nanoseconds limit);
releaseOutcome releaseScopedTransitionPolicyWithStateUsing(
    std::shared_ptr<const scopedTransitionReleaseOps> ops, const closablePtr& router,
    interfaceLUID luid, scopedTransitionPolicyCloseStatePtr state, std::chrono::nanoseconds limit);
releaseOutcome releasePartialScopedTransitionPolicy(const closablePtr& router, interfaceLUID luid,
                                                    std::chrono::nanoseconds limit);

using partialPolicyReleaseFn =
    std::function<releaseOutcome(const closablePtr& router, interfaceLUID luid)>;
// After a setup that handed back a partial policy: retained means the caller
// keeps owning it. release may be absent.
retainOutcome resolveScopedTransitionPartialSetupFailure(const base::Error& setupErr,
                                                         const closablePtr& router,
                                                         interfaceLUID luid,
                                                         const partialPolicyReleaseFn& release);

}  // namespace tessaline
