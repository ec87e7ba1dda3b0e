/*
 * Runs a guard's close as an attempt that can be repeated. Activity ends and a monitor starts, the
 * policies and the relay are released, and a bounded wait then decides between restoring the
 * network and holding it closed. closeMu admits one attempt at a time, barrierMu covers the start
 * and the restore, and mu protects the flags. While closing is set, the monitor and network
 * notifications cause re-assert runs; once closed is set, further calls return at once. A failed
 * attempt leaves closed unset and keeps the per-policy close states for the next call.
 */
#include "vpn/client/cmd/tessaline/guard/scoped_transition_close_windows.h"

#include <mutex>
#include <thread>
#include <utility>

#include "base/format.h"
#include "vpn/client/cmd/tessaline/diag/diagnostic_windows.h"
#include "vpn/client/cmd/tessaline/guard/scoped_transition_errors_windows.h"
#include "vpn/client/cmd/tessaline/guard/scoped_transition_loss_windows.h"
#include "vpn/client/cmd/tessaline/guard/scoped_transition_watchers_windows.h"
#include "vpn/client/cmd/tessaline/leak/dns_barrier_restore_windows.h"
#include "vpn/client/cmd/tessaline/leak/leak_mutation_windows.h"
#include "vpn/client/cmd/tessaline/leak/leak_state_file_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/netconfig_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/resolver_flush_windows.h"

namespace tessaline {
namespace {

// Bounds the wait for background re-secures at the end of a close; running out of time is only
// logged.
constexpr auto kBackgroundIdleLimit = std::chrono::seconds(2);
// Applied to each policy's router in turn, so two policies may add up to four seconds to a stop.
constexpr auto kRouterCloseLimit = std::chrono::seconds(2);

base::Error incomplete() {
  return base::newError("scoped transition guard operations are incomplete");
}

// A guard without services gets an empty set instead of a null reference: its required slots then
// report the incomplete error, and the time limits keep their defaults.
const scopedTransitionGuardServices& servicesOf(const scopedTransitionGuard& g) {
  static const scopedTransitionGuardServices none;
  return g.services ? *g.services : none;
}

// What one close attempt works on, taken under the state lock.
struct closeAttempt {
  // policies and states run in parallel: states[i] closes policies[i], with the current policy
  // first and the retired ones after it.
  std::vector<scopedTransitionPolicy> policies;
  scopedTransitionRelayPtr relay;
  std::vector<scopedTransitionPolicyCloseStatePtr> states;
  std::shared_ptr<const scopedTransitionReleaseOps> releaseOps;
  std::string dir;
  interfaceLUID luid;
};

// False only when an earlier close has finished. An attempt that failed passes again and sets
// closing anew.
bool beginCloseAttempt(scopedTransitionGuard& g) {
  std::lock_guard lock(g.mu);
  if (g.closed) return false;
  g.active = false;
  g.closing = true;
  // Revoked under the lock that attachProxy and publishAttachedCandidate hold, so activity and
  // relay access end together for them.
  if (g.relay) g.relay->Revoke();
  return true;
}

void startClosingFailClosedMonitor(const scopedTransitionGuardPtr& guard);
void stopClosingFailClosedMonitoring(scopedTransitionGuard& g);

closeAttempt takeCloseAttempt(scopedTransitionGuard& g) {
  std::lock_guard lock(g.mu);
  closeAttempt a;
  // The current router and adapter are handled like the retired ones, so the wait has to prove all
  // of them released.
  a.policies.push_back(scopedTransitionPolicy{g.router, g.luid});
  for (const auto& p : g.retired) a.policies.push_back(p);
  for (const auto& p : a.policies) {
    // The lookup creates an empty entry for a policy seen for the first time. On a repeated close
    // the stored state is used again, so its clean-up continues instead of starting over.
    auto& state = g.policyClosers[p];
    if (!state) {
      state = g.releaseOps ? newScopedTransitionPolicyCloseStateWith(g.releaseOps, p.router, p.luid)
                           : newScopedTransitionPolicyCloseState(p.router, p.luid);
    }
    a.states.push_back(state);
  }
  a.releaseOps = g.releaseOps;
  a.relay = g.relay;
  a.dir = g.dir;
  a.luid = g.luid;
  return a;
}

// One clean-up pass over one policy, bounded by its own context.
base::Error retryBounded(scopedTransitionPolicyCloseState& state, std::chrono::nanoseconds limit) {
  auto [ctx, cancel] = base::withTimeout(base::background(), limit);
  base::Error err = state.retry(ctx);
  cancel();
  return err;
}

// One policy's failure does not stop the others. Each gets its own limit: at the default 250 ms,
// three policies have up to 750 ms between them.
base::Error releasePass(const closeAttempt& a, std::chrono::nanoseconds passLimit) {
  std::vector<base::Error> errs;
  for (const auto& state : a.states) errs.push_back(retryBounded(*state, passLimit));
  return base::join(errs);
}

base::Error closeRelay(const scopedTransitionGuardServices& s, const closeAttempt& a) {
  if (!a.relay) return base::Error();
  if (!s.closeComponent) return incomplete();
  // The callback holds its own reference, so the relay stays alive even if its close outlasts the
  // bounded wait.
  scopedTransitionRelayPtr relay = a.relay;
  return s.closeComponent("scoped-transition-relay", [relay] { return relay->Close(); });
}

// Only the held-closed path returns these errors; after a verified release they are merely logged.
base::Error routerFailures(const closeAttempt& a) {
  std::vector<base::Error> errs;
  for (const auto& state : a.states) errs.push_back(state->terminalRouterCloseError());
  return base::join(errs);
}

// After a lost policy nothing but the removed defaults keeps the machine
// closed: the routes, the IPv6 and DNS barriers and their record stay for the
// client's recovery, and only the guard's own objects go.
base::Error leaveClosedForRecovery(const scopedTransitionGuardPtr& guard, const closeAttempt& a,
                                   const base::Error& closeErr) {
  scopedTransitionGuard& g = *guard;
  std::shared_ptr<scopedDNSBarrierReservation> reservation;
  size_t removed = 0;
  {
    std::lock_guard lock(g.mu);
    reservation = g.dnsBarrier;
    removed = g.ipv4Gateways.size();
    // Marked closed although the call returns an error: a later close then returns none without
    // touching the routes and barriers left for recovery.
    g.closed = true;
    g.retired.clear();
    g.policyClosers.clear();
  }
  // The port would go with the worker's end anyway; a program that took it
  // then reaches nothing beyond the link while the defaults are gone.
  base::Error err = base::join(closeErr, reservation ? reservation->Close() : base::Error());
  diagnosticLogf(
      "scoped transition guard stopped with the machine closed; interface_luid=%v "
      "removed_ipv4_defaults=%d error=%v behavior=kill_switch_held_until_client_recovery",
      a.luid, static_cast<uint64_t>(removed), err);
  return base::join(base::errorf("%w: защищённая маршрутизация нарушена, физические маршруты по "
                                 "умолчанию сняты",
                                 errKillSwitchHeldClosed),
                    err);
}

// Runs once the wait has proved the release. Policy and router errors are then only logged, since
// the network no longer depends on them, but a relay error still makes the teardown incomplete.
base::Error finishVerifiedClose(const scopedTransitionGuardPtr& guard, const closeAttempt& a,
                                const base::Error& releaseErr, base::Error relayErr) {
  scopedTransitionGuard& g = *guard;
  const scopedTransitionGuardServices& s = servicesOf(g);
  if (releaseErr) {
    diagnosticLogf(
        "scoped transition policy cleanup reported a stale error after verified release; "
        "interface_luid=%v error=%v behavior=continue_physical_restore",
        a.luid, releaseErr);
  }
  for (const auto& state : a.states) {
    if (base::Error err = state->terminalRouterCloseError()) {
      diagnosticLogf(
          "scoped transition router object remained after verified network release; "
          "interface_luid=%v error=%v behavior=continue_physical_restore",
          state->policy.luid, err);
    }
  }
  // Held to the end, so other work under this lock cannot change the barriers between the
  // monitor's stop and the closed mark.
  std::lock_guard barrier(g.barrierMu);
  // Must come before the restore: with closing cleared, a re-assert that starts later does nothing
  // instead of raising the barriers again.
  stopClosingFailClosedMonitoring(g);
  std::vector<base::Error> errs{std::move(relayErr)};
  // A failure here or in a later restore is collected, not returned at once, so the remaining
  // steps still run and give back what they can.
  errs.push_back(s.unregisterWatchers ? s.unregisterWatchers(guard) : incomplete());
  if (heldClosedAfterPolicyLoss(g)) return leaveClosedForRecovery(guard, a, base::join(errs));
  scopedLeakCloseOwnership owned;
  if (s.ownershipForClose)
    owned = s.ownershipForClose(guard);
  else
    errs.push_back(incomplete());
  std::shared_ptr<scopedDNSBarrierReservation> reservation;
  {
    std::lock_guard lock(g.mu);
    reservation = g.dnsBarrier;
  }
  errs.push_back(s.restoreIPv6 ? s.restoreIPv6(owned.ipv6) : incomplete());
  // Kept apart from the other errors because it alone decides whether the reservation may be
  // closed.
  base::Error dnsErr = s.restoreDNS ? s.restoreDNS(owned.dns) : incomplete();
  errs.push_back(dnsErr);
  // Port 53 stays held while any adapter may still point at the barrier.
  if (!dnsErr && reservation) errs.push_back(reservation->Close());
  if (s.flushResolver) s.flushResolver("scoped-transition-policy-removed");
  // closed stays unset on this path, so the next close sets closing, restarts the monitor and
  // repeats the restore.
  if (base::Error err = base::join(errs)) {
    diagnosticLogf("scoped transition guard teardown incomplete; interface_luid=%v error=%v",
                   a.luid, err);
    return err;
  }
  // Comes last, after every restore has succeeded, so that an incomplete teardown keeps its
  // recovery record on disk.
  base::Error cleared = s.clearLeakState ? s.clearLeakState(a.dir) : incomplete();
  if (cleared) {
    base::Error err = base::errorf("%w: remove scoped transition recovery state: %v",
                                   errTunnelCleanupIncomplete, cleared);
    diagnosticLogf(
        "scoped transition guard teardown restored network but could not clear recovery state; "
        "interface_luid=%v error=%v",
        a.luid, err);
    return err;
  }
  {
    std::lock_guard lock(g.mu);
    // Only now do later calls become no-ops. Dropping the retired policies and close states also
    // releases the guard's references to their routers.
    g.closed = true;
    g.retired.clear();
    g.policyClosers.clear();
  }
  diagnosticLogf("scoped transition guard stopped; interface_luid=%v", a.luid);
  return base::Error();
}

base::Error holdFailClosed(const scopedTransitionGuardPtr& guard, const closeAttempt& a,
                           const base::Error& releaseErr, const base::Error& relayErr,
                           const base::Error& waitErr) {
  // Re-asserts at once instead of waiting for the monitor's next turn. closing stays set and the
  // monitor keeps running, because only the verified path stops them.
  base::Error held = base::join(relayErr, base::join(releaseErr, routerFailures(a)), waitErr,
                                reassertClosingBarriers(guard));
  diagnosticLogf(
      "scoped transition guard teardown held fail-closed with network monitoring active; "
      "interface_luid=%v error=%v "
      "behavior=physical_dns_and_ipv6_not_restored_new_interfaces_remain_guarded",
      a.luid, held);
  return held;
}

// The body of the single re-assert run. It repeats while notifications arrive during a pass: if
// the pass began at generation 1 and three more came in, the count is 4, so one further pass
// covers all three.
void runClosingReassert(const scopedTransitionGuardPtr& guard, std::string reason) {
  scopedTransitionGuard& g = *guard;
  for (;;) {
    uint64_t seen = 0;
    {
      std::lock_guard lock(g.mu);
      if (!g.closing || g.closed) {
        g.closingReassertRunning = false;
        return;
      }
      seen = g.closingReassertGeneration;
    }
    // Called without mu, so notifications can still raise the generation during the pass.
    base::Error err = reassertClosingBarriers(guard);
    bool again = false;
    bool stillClosing = false;
    {
      std::lock_guard lock(g.mu);
      stillClosing = g.closing && !g.closed;
      again = stillClosing && g.closingReassertGeneration != seen;
      // Cleared under the same lock as the comparison, so no notification is lost: it either
      // raised the generation in time for another pass or finds the flag down and starts a new
      // run.
      if (!again) g.closingReassertRunning = false;
    }
    // Once closing has ended, a failed re-assert no longer matters and is not logged. The logged
    // reason is that of the notification that started the run.
    if (err && stillClosing) {
      diagnosticLogf(
          "emergency scoped close barrier failed; reason=%s error=%v "
          "behavior=policy_cleanup_remains_fail_closed",
          reason, err);
    }
    if (!again) return;
  }
}

void startClosingFailClosedMonitor(const scopedTransitionGuardPtr& guard) {
  scopedTransitionGuard& g = *guard;
  guardSignalChannel stop, done;
  {
    std::lock_guard lock(g.mu);
    // A stop channel already in place means a monitor from an earlier, held attempt is still
    // running; a second one is not started.
    if (!g.closing || g.closed || g.closingMonitorStop) return;
    stop = g.closingMonitorStop = std::make_shared<base::Channel<guardSignal>>(1);
    done = g.closingMonitorDone = std::make_shared<base::Channel<guardSignal>>(1);
  }
  const auto interval = servicesOf(g).closingMonitorInterval;
  // The detached thread owns references to the guard and both channels, so they outlive the
  // caller. It waits one interval before its first scan, and closing the stop channel ends that
  // wait early.
  std::thread([guard, stop, done, interval] {
    for (;;) {
      (void)stop->recvFor(interval);
      if (stop->closed()) break;
      (void)handleClosingNetworkNotification(guard, "closing-periodic-network-scan");
    }
    done->close();
  }).detach();
}

// closing is cleared and the channels are taken out in one step, so a later attempt can start a
// fresh monitor. The call returns only after the monitor thread has left its loop.
void stopClosingFailClosedMonitoring(scopedTransitionGuard& g) {
  guardSignalChannel stop, done;
  {
    std::lock_guard lock(g.mu);
    g.closing = false;
    stop = std::exchange(g.closingMonitorStop, nullptr);
    done = std::exchange(g.closingMonitorDone, nullptr);
  }
  if (!stop) return;
  stop->close();
  while (done && !done->closed()) (void)done->recv();
}

}  // namespace

scopedTransitionGuardServices baseScopedTransitionGuardServices() {
  scopedTransitionGuardServices s;
  s.restoreIPv6 = [](const std::vector<defaultRouteV6>& routes) {
    return restoreScopedIPv6Defaults(routes);
  };
  s.restoreDNS = [](const std::vector<interfaceDNS>& records) {
    return restoreOtherDNSChecked(records);
  };
  s.clearLeakState = [](std::string_view dir) { return clearLeakStateChecked(dir); };
  s.flushResolver = [](std::string_view reason) { flushWindowsDNSResolverCacheBestEffort(reason); };
  return s;
}

// The answer may be out of date once the lock is released; code that must act on it checks active
// under mu itself, as publishAttachedCandidate does.
bool isActive(const scopedTransitionGuardPtr& guard) {
  if (!guard) return false;
  std::lock_guard lock(guard->mu);
  return guard->active;
}

// Stays true after an attempt that could not prove the release, until a later one does.
bool isClosingFailClosed(const scopedTransitionGuardPtr& guard) {
  if (!guard) return false;
  std::lock_guard lock(guard->mu);
  return guard->closing && !guard->closed;
}

// Does nothing outside a close. The flag is read and mu released before the service runs, so the
// service may lock the guard itself.
base::Error reassertClosingBarriers(const scopedTransitionGuardPtr& guard) {
  if (!isClosingFailClosed(guard)) return base::Error();
  const auto& s = servicesOf(*guard);
  return s.securePhysicalDNS ? s.securePhysicalDNS(guard) : incomplete();
}

bool handleClosingNetworkNotification(const scopedTransitionGuardPtr& guard,
                                      std::string_view reason) {
  if (!guard) return false;
  {
    std::lock_guard lock(guard->mu);
    if (!guard->closing || guard->closed) return false;
    // Raised even when a run is active: that is how the running pass learns it must go round
    // again.
    ++guard->closingReassertGeneration;
    if (guard->closingReassertRunning) return true;
    guard->closingReassertRunning = true;
  }
  // The reason is copied into a string, because the view's text may be gone when the background
  // work runs.
  startScopedTransitionBackground(
      guard, [guard, r = std::string(reason)] { runClosingReassert(guard, r); });
  return true;
}

base::Error closeScopedTransitionGuard(const scopedTransitionGuardPtr& guard) {
  if (!guard) return base::Error();
  scopedTransitionGuard& g = *guard;
  const scopedTransitionGuardServices& s = servicesOf(g);
  // A second caller waits here for the whole first attempt, then either finds the guard closed or
  // makes an attempt of its own.
  std::lock_guard closeLock(g.closeMu);
  closeAttempt a;
  {
    std::lock_guard barrier(g.barrierMu);
    if (!beginCloseAttempt(g)) return base::Error();
    // Needs closing already set, or it would return without starting. It precedes the release so
    // that the barriers are watched while the policies go away.
    startClosingFailClosedMonitor(guard);
    a = takeCloseAttempt(g);
  }
  base::Error releaseErr = releasePass(a, s.cleanupPassLimit);
  base::Error relayErr = closeRelay(s, a);
  const auto passLimit = s.cleanupPassLimit;
  // Lets the wait repeat the clean-up of a policy through the close state used in the first pass,
  // with the same time limit. A policy outside this attempt yields no error.
  policyRetryFn retry = [&a, passLimit](const closablePtr& router, interfaceLUID luid) {
    for (const auto& state : a.states) {
      if (state->policy == scopedTransitionPolicy{router, luid})
        return retryBounded(*state, passLimit);
    }
    return base::Error();
  };
  releaseOutcome waited =
      a.releaseOps ? waitScopedTransitionPoliciesReleasedUsing(*a.releaseOps, a.policies,
                                                               s.releaseLimit, retry)
                   : waitScopedTransitionPoliciesReleased(a.policies, s.releaseLimit, retry);
  // The wait's verdict decides, not the clean-up errors: a pass may report a failure although the
  // policy is gone, and a pass without errors is no proof of release.
  if (waited.released) {
    base::Error err = finishVerifiedClose(guard, a, releaseErr, relayErr);
    // The release is proven by Windows' view; the router's own close may
    // still be removing its adapter, which must not outlive a clean stop.
    for (const auto& state : a.states) {
      // A timeout is only logged and leaves the close's result as it was.
      if (!state->awaitRouterClose(kRouterCloseLimit))
        diagnosticLogf("scoped transition router close still running at stop; interface_luid=%v",
                       state->policy.luid);
    }
    // A re-secure queued behind the close finds the guard closed and ends;
    // none is left running against a restored machine.
    if ((!err || heldClosedAfterPolicyLoss(g)) &&
        !waitScopedTransitionBackgroundIdle(guard, kBackgroundIdleLimit))
      diagnosticLogf("scoped transition guard stopped with a background re-secure still running");
    return err;
  }
  return holdFailClosed(guard, a, releaseErr, relayErr, waited.err);
}

}  // namespace tessaline
