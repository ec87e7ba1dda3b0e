/*
 * Takes down a policy, that is a router and the adapter it runs on, and reports it released only
 * once interface state and the IPv4 tables show nothing left. A release runs one clean-up pass,
 * then alternates observations with further passes until the adapter is clear or the limit is
 * spent. The close state carries progress between passes: the Close attempt in flight, how the
 * last one ended and which adapter name may be disabled. The guard keeps one such state per router
 * and LUID under its mutex, so a later release continues the count of closes instead of starting
 * over.
 */
#include "vpn/client/cmd/tessaline/guard/scoped_transition_release_windows.h"

#include <thread>

#include "base/format.h"
#include "vpn/client/cmd/tessaline/diag/diagnostic_windows.h"
#include "vpn/client/cmd/tessaline/guard/scoped_transition_guard_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/leak_network_identity.h"
#include "vpn/client/cmd/tessaline/netconfig/managed_adapters_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/netconfig_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/tunnel_interface_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/upstream_trust_windows.h"

namespace tessaline {

base::Result<scopedTransitionPolicyRemovalObservation> observeScopedTransitionPolicyRemoval(
    interfaceLUID luid) {
  if (luid.empty()) return base::newError("cannot verify removal of a zero policy interface LUID");
  scopedTransitionPolicyRemovalObservation seen;
  auto row = ipHelper()->ifRow(luid);
  if (row.ok()) {
    seen.interfacePresent = true;
    seen.interfaceUp = row->OperStatus == win::IfOperStatusUp;
  } else if (!isScopedLeakMissingInterfaceError(row.error())) {
    // Only a missing interface counts as absent. Any other query failure goes back as an error, so
    // an unreadable adapter is not mistaken for a removed one.
    return base::errorf("query policy interface %d during teardown: %w", luid, row.error());
  }
  // The tables are read even when the interface row is missing, because safelyRemoved also needs
  // both counts at zero.
  auto routes = ipHelper()->forwardTable(familyIPv4);
  if (!routes.ok())
    return base::errorf("enumerate policy IPv4 routes during teardown: %w", routes.error());
  for (const auto& r : *routes) seen.ipv4Routes += interfaceLUID(r.InterfaceLuid) == luid;
  auto addrs = ipHelper()->unicastAddressTable(familyIPv4);
  if (!addrs.ok())
    return base::errorf("enumerate policy IPv4 addresses during teardown: %w", addrs.error());
  for (const auto& a : *addrs) seen.ipv4Addresses += interfaceLUID(a.InterfaceLuid) == luid;
  return seen;
}

namespace {

constexpr auto kPollStep = std::chrono::milliseconds(50);
// Bounds only the context handed to disable. The deconfigure call takes no context, so a whole
// pass can last longer than this.
constexpr auto kCleanupPassLimit = std::chrono::milliseconds(250);

std::shared_ptr<const scopedTransitionReleaseOps> hostReleaseOps() {
  static const auto ops =
      std::make_shared<const scopedTransitionReleaseOps>(defaultScopedTransitionReleaseOps());
  return ops;
}

// Runs with the guard's mutex already held by policyCloseState, so it must not lock it.
std::shared_ptr<const scopedTransitionReleaseOps> guardReleaseOps(const scopedTransitionGuard* g) {
  return g && g->releaseOps ? g->releaseOps : hostReleaseOps();
}

}  // namespace

scopedTransitionReleaseOps defaultScopedTransitionReleaseOps() {
  scopedTransitionReleaseOps ops;
  ops.observe = observeScopedTransitionPolicyRemoval;
  ops.deconfigure = deconfigureInterfaceChecked;
  ops.disable = disableManagedDirectTunInterfaceContext;
  ops.alias = interfaceAliasOf;
  // The thread is detached, so a task must own everything it touches.
  ops.spawn = [](std::function<void()> task) { std::thread(std::move(task)).detach(); };
  ops.now = [] { return std::chrono::steady_clock::now(); };
  ops.sleep = [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); };
  return ops;
}

scopedTransitionPolicyCloseState::scopedTransitionPolicyCloseState(
    scopedTransitionPolicy p, std::shared_ptr<const scopedTransitionReleaseOps> ops)
    : policy(std::move(p)), ops_(std::move(ops)) {
  // The function holds its own reference to the router, which keeps it alive while a Close is
  // still running.
  if (policy.router) routerClose = [router = policy.router] { return router->Close(); };
}

// Attempts run one at a time, and the second starts only after the first has returned an error and
// been collected. A Close that never returns therefore also rules out the second attempt.
void scopedTransitionPolicyCloseState::startRouterCloseIfNeeded() {
  if (!routerClose || routerCloseSucceeded || routerCloseRunning || routerCloseAttempts >= 2)
    return;
  ++routerCloseAttempts;
  routerCloseRunning = true;
  // One slot: the task finishes even when nobody collects.
  routerCloseDone = std::make_shared<base::Channel<base::Error>>(1);
  diagnosticLogf("scoped transition router close started; interface_luid=%d attempt=%d",
                 policy.luid, routerCloseAttempts);
  // The task gets copies of the function and the channel, not this object, so the state may be
  // destroyed while Close still runs.
  ops_->spawn([close = routerClose, done = routerCloseDone] { done->trySend(close()); });
}

void scopedTransitionPolicyCloseState::collectRouterClose() {
  (void)awaitRouterClose({});
}

// With no attempt in flight this returns true at once, so true does not mean that a Close
// succeeded; routerCloseSucceeded tells that.
bool scopedTransitionPolicyCloseState::awaitRouterClose(std::chrono::nanoseconds limit) {
  if (!routerCloseRunning || !routerCloseDone) return true;
  auto result = limit > std::chrono::nanoseconds::zero() ? routerCloseDone->recvFor(limit)
                                                         : routerCloseDone->tryRecv();
  if (!result) return false;
  routerCloseRunning = false;
  routerCloseDone.reset();
  // Each collected result replaces the one before, so a successful second attempt also clears the
  // first one's error.
  lastRouterCloseErr = *result;
  if (!lastRouterCloseErr) routerCloseSucceeded = true;
  diagnosticLogf("scoped transition router close completed; interface_luid=%d attempt=%d error=%v",
                 policy.luid, routerCloseAttempts,
                 lastRouterCloseErr ? lastRouterCloseErr.message() : std::string("<nil>"));
  return true;
}

// Deconfiguring comes first, so the routes and addresses are dealt with even if the router's Close
// hangs. Close is only started here, and its errors are left out of the result;
// terminalRouterCloseError reports them.
base::Error scopedTransitionPolicyCloseState::retry(const base::ContextPtr& ctx) {
  if (!routerClose && policy.luid.empty()) return {};
  base::Error deconfigureErr;
  if (!policy.luid.empty()) deconfigureErr = ops_->deconfigure(policy.luid);
  // Collecting before starting lets an attempt that has failed by now give up its slot, so the
  // second attempt can begin in this same pass.
  collectRouterClose();
  startRouterCloseIfNeeded();
  base::Error disableErr;
  if (!managedInterfaceName.empty()) {
    // A slow deconfigure must not cost the disable its turn: with the pass's
    // bound spent, the disable takes a bound of its own.
    auto [own, cancel] = base::withTimeout(base::background(), kCleanupPassLimit);
    disableErr = ops_->disable(ctx->done() ? own : ctx, managedInterfaceName);
    cancel();
  }
  collectRouterClose();
  return base::join(deconfigureErr, disableErr);
}

// Says why the router's Close has not succeeded, or returns no error when there is no router or it
// did. It collects once more, so an attempt that ended after the last pass still counts.
base::Error scopedTransitionPolicyCloseState::terminalRouterCloseError() {
  collectRouterClose();
  if (!routerClose || routerCloseSucceeded) return {};
  if (routerCloseRunning) {
    // A retry still in flight must not hide why the attempt before it failed.
    if (lastRouterCloseErr)
      return base::errorf(
          "scoped transition router close is still running after bounded teardown; "
          "interface_luid=%d attempt=%d: %w",
          policy.luid, routerCloseAttempts, lastRouterCloseErr);
    return base::errorf(
        "scoped transition router close is still running after bounded teardown; "
        "interface_luid=%d attempt=%d",
        policy.luid, routerCloseAttempts);
  }
  if (lastRouterCloseErr)
    return base::errorf("scoped transition router close failed; interface_luid=%d attempts=%d: %w",
                        policy.luid, routerCloseAttempts, lastRouterCloseErr);
  return base::errorf("scoped transition router close was not started; interface_luid=%d",
                      policy.luid);
}

scopedTransitionPolicyCloseStatePtr newScopedTransitionPolicyCloseStateWith(
    std::shared_ptr<const scopedTransitionReleaseOps> ops, const closablePtr& router,
    interfaceLUID luid) {
  auto state = std::make_shared<scopedTransitionPolicyCloseState>(
      scopedTransitionPolicy{router, luid}, std::move(ops));
  if (!luid.empty() && state->ops()->alias) {
    // A failed lookup leaves the name empty: the adapter is not ours to disable.
    auto alias = state->ops()->alias(luid);
    // Only a managed name is recorded, so retry leaves other adapters enabled. The name is looked
    // up once and reused by later passes.
    if (alias && isManagedDirectTunName(*alias)) state->managedInterfaceName = *alias;
  }
  return state;
}

scopedTransitionPolicyCloseStatePtr newScopedTransitionPolicyCloseState(const closablePtr& router,
                                                                        interfaceLUID luid) {
  return newScopedTransitionPolicyCloseStateWith(hostReleaseOps(), router, luid);
}

// Looks first and retries afterwards, so a policy that is already gone costs no retry. With polls
// = 3 there are at most three looks and two rounds of retries, and a round of retries is followed
// by another look.
releaseOutcome waitScopedTransitionPoliciesReleasedWith(
    const std::vector<scopedTransitionPolicy>& policies, int polls,
    const std::function<void()>& sleep, const std::function<bool()>& mayContinue,
    const policyObserveFn& observe, const policyRetryFn& retry) {
  if (!observe || !retry)
    return {false, base::newError("scoped policy removal verification is incomplete")};
  polls = std::max(polls, 1);
  std::vector<base::Error> errs;
  for (int poll = 1;; ++poll) {
    // Errors start afresh with each look, so a failure describes the last state seen and not
    // problems that have since cleared.
    errs.clear();
    std::vector<scopedTransitionPolicy> unreleased;
    for (const auto& p : policies) {
      if (p.luid.empty()) {
        // With neither part there is nothing to release. A router without a LUID can never be
        // proven removed: it is still retried, which can close it, but the outcome stays
        // unreleased.
        if (!p.router) continue;
        unreleased.push_back(p);
        errs.push_back(base::newError("policy router has no interface LUID to verify"));
        continue;
      }
      auto seen = observe(p.luid);
      if (!seen) {
        // A failed observation proves nothing, so the policy stays on the unreleased list.
        unreleased.push_back(p);
        errs.push_back(seen.error());
      } else if (!seen->safelyRemoved()) {
        unreleased.push_back(p);
        errs.push_back(base::errorf(
            "policy interface %d still owns IPv4 routing state (present=%t up=%t routes=%d "
            "addresses=%d)",
            p.luid, seen->interfacePresent, seen->interfaceUp, seen->ipv4Routes,
            seen->ipv4Addresses));
      }
    }
    if (unreleased.empty()) return {true, {}};
    // The time check comes after the look, so at least one observation is made even if the
    // deadline has already passed.
    if (poll >= polls || (mayContinue && !mayContinue())) break;
    for (const auto& p : unreleased)
      if (base::Error err = retry(p.router, p.luid)) errs.push_back(err);
    if (sleep) sleep();
  }
  // The wrapped error marks the failure as an incomplete clean-up, the same mark
  // resolveScopedTransitionPartialSetupFailure tests for.
  std::vector<base::Error> all{
      base::errorf("%w: scoped policy routing state remained after bounded cleanup retries",
                   errTunnelCleanupIncomplete)};
  all.insert(all.end(), errs.begin(), errs.end());
  return {false, base::join(all)};
}

releaseOutcome waitScopedTransitionPoliciesReleasedUsing(
    const scopedTransitionReleaseOps& ops, const std::vector<scopedTransitionPolicy>& policies,
    std::chrono::nanoseconds limit, const policyRetryFn& retry) {
  if (limit <= std::chrono::nanoseconds::zero()) limit = kPollStep;
  const auto deadline = ops.now() + limit;
  // The extra look covers the end of the limit: 1 s gives 1000 / 50 + 1 = 21 looks, 50 ms gives 2.
  // Slow observations or retries reach the deadline sooner and get fewer.
  const int polls = static_cast<int>(limit / kPollStep) + 1;
  auto mayContinue = [&ops, deadline] { return ops.now() < deadline; };
  auto sleep = [&ops, deadline] {
    const auto left = deadline - ops.now();
    if (left <= std::chrono::nanoseconds::zero()) return;
    // The last sleep is cut to the time left: with 20 ms remaining it asks for 20 ms, not 50.
    ops.sleep(std::min<std::chrono::nanoseconds>(kPollStep, left));
  };
  return waitScopedTransitionPoliciesReleasedWith(policies, polls, sleep, mayContinue, ops.observe,
                                                  retry);
}

releaseOutcome waitScopedTransitionPoliciesReleased(
    const std::vector<scopedTransitionPolicy>& policies, std::chrono::nanoseconds limit,
    const policyRetryFn& retry) {
  return waitScopedTransitionPoliciesReleasedUsing(*hostReleaseOps(), policies, limit, retry);
}

releaseOutcome releaseScopedTransitionPolicyWithStateUsing(
    std::shared_ptr<const scopedTransitionReleaseOps> ops, const closablePtr& router,
    interfaceLUID luid, scopedTransitionPolicyCloseStatePtr state, std::chrono::nanoseconds limit) {
  if (!ops) ops = hostReleaseOps();
  if (!state) state = newScopedTransitionPolicyCloseStateWith(ops, router, luid);
  // All passes share one state, so the limit of two closes spans them. The arguments are ignored
  // because the state already holds the policy.
  auto cleanup = [state](const closablePtr&, interfaceLUID) {
    auto [ctx, cancel] = base::withTimeout(base::background(), kCleanupPassLimit);
    base::Error err = state->retry(ctx);
    cancel();
    return err;
  };
  // This pass runs before the limit starts to count, so the whole call can take longer than limit.
  const base::Error first = cleanup(router, luid);
  releaseOutcome waited =
      waitScopedTransitionPoliciesReleasedUsing(*ops, {{router, luid}}, limit, cleanup);
  const base::Error routerErr = state->terminalRouterCloseError();
  // The observed network state decides. Once it is clear, clean-up and Close errors are only
  // logged, even if the router's Close is still running.
  if (waited.released) {
    if (first)
      diagnosticLogf(
          "partial scoped policy cleanup reported an error after verified network release; "
          "interface_luid=%d error=%v",
          luid, first.message());
    if (routerErr)
      diagnosticLogf(
          "partial scoped router object remained after verified network release; "
          "interface_luid=%d error=%v",
          luid, routerErr.message());
    return {true, {}};
  }
  return {false, base::join(first, routerErr, waited.err)};
}

releaseOutcome releaseScopedTransitionPolicyWithState(const closablePtr& router, interfaceLUID luid,
                                                      scopedTransitionPolicyCloseStatePtr state,
                                                      std::chrono::nanoseconds limit) {
  // Taking the state's own operations keeps its passes and the polling on the same host calls.
  auto ops = state ? state->ops() : hostReleaseOps();
  return releaseScopedTransitionPolicyWithStateUsing(ops, router, luid, std::move(state), limit);
}

releaseOutcome releasePartialScopedTransitionPolicy(const closablePtr& router, interfaceLUID luid,
                                                    std::chrono::nanoseconds limit) {
  return releaseScopedTransitionPolicyWithState(router, luid, nullptr, limit);
}

// The setup error is part of the result in every case, so a successful release never turns a
// failed setup into a success. Errors without the incomplete mark pass through unchanged and
// release is not called.
retainOutcome resolveScopedTransitionPartialSetupFailure(const base::Error& setupErr,
                                                         const closablePtr& router,
                                                         interfaceLUID luid,
                                                         const partialPolicyReleaseFn& release) {
  if (!base::is(setupErr, errTunnelCleanupIncomplete)) return {false, setupErr};
  // Something was left behind but no handle to it came back, so it is reported as retained rather
  // than as gone.
  if (!router && luid.empty())
    return {true, base::join(setupErr, base::errorf("%w: partial policy ownership was not returned",
                                                    errTunnelCleanupIncomplete))};
  if (!release)
    return {true, base::join(setupErr, base::errorf("%w: partial policy removal cannot be verified",
                                                    errTunnelCleanupIncomplete))};
  releaseOutcome out = release(router, luid);
  if (!out.released) return {true, base::join(setupErr, out.err)};
  return {false, setupErr};
}

// Only an active guard takes the policy on; otherwise the call changes nothing. Duplicates are not
// filtered.
void retainScopedTransitionPolicy(scopedTransitionGuard* g, const closablePtr& router,
                                  interfaceLUID luid) {
  if (!g) return;
  std::lock_guard lock(g->mu);
  if (!g->active) return;
  g->retired.push_back({router, luid});
}

// Without a guard each call makes a new state, so the count of close attempts starts at zero.
scopedTransitionPolicyCloseStatePtr policyCloseState(scopedTransitionGuard* g,
                                                     const closablePtr& router,
                                                     interfaceLUID luid) {
  if (!g) return newScopedTransitionPolicyCloseState(router, luid);
  std::lock_guard lock(g->mu);
  auto& slot = g->policyClosers[{router, luid}];
  // The one interface lookup made under the state lock.
  if (!slot) slot = newScopedTransitionPolicyCloseStateWith(guardReleaseOps(g), router, luid);
  return slot;
}

releaseOutcome releaseScopedTransitionPolicyWith(scopedTransitionGuard* g,
                                                 const closablePtr& router, interfaceLUID luid,
                                                 std::chrono::nanoseconds limit,
                                                 const scopedTransitionPolicyReleaseFn& release) {
  if (!release) return {false, base::newError("scoped transition policy release verifier is nil")};
  auto state = policyCloseState(g, router, luid);
  releaseOutcome out = release(router, luid, state, limit);
  // After a failed release the state stays with the guard. If both closes are spent by then, the
  // next release only deconfigures and disables.
  if (out.released) forgetReleasedPolicyCloseState(g, router, luid, state);
  return out;
}

void forgetReleasedPolicyCloseState(scopedTransitionGuard* g, const closablePtr& router,
                                    interfaceLUID luid,
                                    const scopedTransitionPolicyCloseStatePtr& state) {
  if (!g) return;
  std::lock_guard lock(g->mu);
  auto it = g->policyClosers.find({router, luid});
  // Comparing the pointer spares a newer state that was stored under the same key in the meantime.
  if (it != g->policyClosers.end() && it->second == state) g->policyClosers.erase(it);
}

}  // namespace tessaline
