/*
 * Listens for Windows route and interface changes and decides whether the leased physical network
 * still holds. A notification is filtered by adapter, then either checked through
 * observePhysicalLease or taken as exposure at once. A lease that is no longer current is
 * invalidated, which revokes the relay and raises the generation, and a background thread brings
 * IPv6 and DNS back under the barriers; a lost policy closes the machine instead. The guard's mu
 * covers its fields and the watch's mu the operations and the task count, and the two are taken
 * one after the other, not nested. The watch operations are to be set before registration, which
 * reads the register calls once.
 */
#include "vpn/client/cmd/tessaline/guard/scoped_transition_watchers_windows.h"

#include <mutex>
#include <thread>
#include <utility>

#include "vpn/client/cmd/tessaline/diag/diagnostic_windows.h"
#include "vpn/client/cmd/tessaline/guard/scoped_transition_close_windows.h"
#include "vpn/client/cmd/tessaline/guard/scoped_transition_errors_windows.h"
#include "vpn/client/cmd/tessaline/guard/scoped_transition_loss_windows.h"
#include "vpn/client/cmd/tessaline/guard/scoped_transition_resecure_windows.h"
#include "vpn/client/cmd/tessaline/leak/dns_barrier_restore_windows.h"
#include "vpn/client/cmd/tessaline/leak/ipv6_default_capture_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/netconfig_windows.h"

namespace tessaline {
namespace {

// The callback's context lives as long as the watcher; the host's cancel
// returns only after running callbacks have returned, so Unregister does too.
template <class Row>
class notificationWatcher : public networkChangeRegistration {
 public:
  explicit notificationWatcher(std::function<void(const Row*)> cb) : cb_(std::move(cb)) {}
  ~notificationWatcher() override { (void)Unregister(); }

  // Must not be called from inside a callback of the same watcher, because the cancel would wait
  // for the callback that is making it.
  base::Error Unregister() override {
    std::lock_guard lock(mu_);
    if (!handle_) return {};
    // Cleared before the cancel, so a second call, such as the destructor's, does nothing. mu_
    // stays held during the cancel, so a concurrent caller returns after it has finished.
    win::HANDLE h = std::exchange(handle_, nullptr);
    return winStatus(win::CancelMibChangeNotify2(h));
  }
  void adopt(win::HANDLE h) {
    std::lock_guard lock(mu_);
    handle_ = h;
  }
  // A static function because Windows calls it through a plain pointer; ctx is the watcher given
  // at registration. The row is passed on unchecked, and the handlers test it for null.
  static void onChange(void* ctx, Row* row, win::MIB_NOTIFICATION_TYPE) {
    static_cast<notificationWatcher*>(ctx)->cb_(row);
  }

 private:
  const std::function<void(const Row*)> cb_;
  std::mutex mu_;  // never held by a callback
  win::HANDLE handle_ = nullptr;
};

template <class Row, class Register>
base::Result<networkChangeRegistrationPtr> registerWatcher(std::function<void(const Row*)> cb,
                                                           Register reg) {
  if (!cb) return base::newError("notification callback is nil");
  auto w = std::make_shared<notificationWatcher<Row>>(std::move(cb));
  win::HANDLE h = nullptr;
  // On failure the watcher is destroyed with a null handle, so nothing is cancelled.
  if (base::Error err = winStatus(reg(w.get(), &h))) return err;
  // A callback may run before this line; that does no harm, since callbacks do not use the handle.
  w->adopt(h);
  return networkChangeRegistrationPtr(w);
}

// Returns a copy, so the operations are called with no lock held even if they are replaced
// meanwhile.
scopedTransitionWatchOps opsOf(const scopedTransitionGuardPtr& g) {
  auto watch = scopedTransitionLeaseWatchOf(g);
  std::lock_guard lock(watch->mu);
  return watch->ops;
}

// Whether the LUID is one of the guard's adapters other than the current
// policy: a retired one, or one being brought up or released.
bool otherOwnAdapter(scopedTransitionGuard& g, interfaceLUID luid) {
  if (luid.empty()) return false;
  std::lock_guard lock(g.mu);
  // The current policy adapter is among the guard's LUIDs but answers false, because its
  // notifications must reach the policy check.
  if (luid == g.luid) return false;
  for (interfaceLUID own : guardPolicyLUIDsLocked(g))
    if (own == luid) return true;
  return false;
}

void logUnprovenLossClose(const std::string& reason, const base::Error& err) {
  // An inactive guard is an expected outcome of a race with the close, so it is not logged.
  if (err && !base::is(err, errScopedTransitionGuardInactive))
    diagnosticLogf(
        "scoped transition policy lost; physical IPv4 defaults not proven removed; reason=%s "
        "error=%v behavior=kill_switch_retry_at_next_notification",
        reason, err);
}

// The machine closed before anyone hears of the loss: the worker's teardown
// follows the signal and must find nothing open. While another barrier
// change holds the lock the close waits on a thread of its own, behind it.
// IPv6 and DNS are brought under the barriers again afterwards.
void closeMachineAfterPolicyLoss(const scopedTransitionGuardPtr& guard, const std::string& reason) {
  // This first attempt reports a busy barrier lock instead of waiting for it, so the calling
  // thread is not held up by another barrier change.
  base::Error err = closePhysicalDefaultsAfterPolicyLoss(guard, reason, true);
  const bool busy = base::is(err, errScopedTransitionBarriersBusy);
  if (!busy) logUnprovenLossClose(reason, err);
  auto resecure = opsOf(guard).resecure;
  startScopedTransitionBackground(guard, [guard, reason, resecure, busy] {
    // The close is repeated just when the first attempt found the lock busy, and it comes before
    // the re-securing, so IPv4 is dealt with first.
    if (busy)
      logUnprovenLossClose(reason, closePhysicalDefaultsAfterPolicyLoss(guard, reason, false));
    base::Error err = resecure ? resecure(guard) : base::Error();
    if (err && !base::is(err, errScopedTransitionGuardInactive))
      diagnosticLogf(
          "emergency scoped leak barrier failed; reason=%s error=%v behavior=policy_lost", reason,
          err);
  });
}

}  // namespace

base::Result<networkChangeRegistrationPtr> registerScopedTransitionRouteWatcher(
    scopedTransitionRouteCallback callback) {
  using W = notificationWatcher<win::MIB_IPFORWARD_ROW2>;
  return registerWatcher<win::MIB_IPFORWARD_ROW2>(
      std::move(callback), [](void* ctx, win::HANDLE* h) {
        // AF_UNSPEC covers IPv4 and IPv6 with one registration, and FALSE asks for no initial
        // notification, so the callback runs for real changes.
        return win::NotifyRouteChange2(win::AF_UNSPEC, &W::onChange, ctx, win::FALSE, h);
      });
}

base::Result<networkChangeRegistrationPtr> registerScopedTransitionInterfaceWatcher(
    scopedTransitionInterfaceCallback callback) {
  using W = notificationWatcher<win::MIB_IPINTERFACE_ROW>;
  return registerWatcher<win::MIB_IPINTERFACE_ROW>(
      std::move(callback), [](void* ctx, win::HANDLE* h) {
        // As for routes: both address families, and no initial notification.
        return win::NotifyIpInterfaceChange(win::AF_UNSPEC, &W::onChange, ctx, win::FALSE, h);
      });
}

std::shared_ptr<scopedTransitionLeaseWatch> scopedTransitionLeaseWatchOf(
    const scopedTransitionGuardPtr& guard) {
  std::lock_guard lock(guard->mu);
  // Created on first use under the guard's lock, so concurrent callers share one watch. The guard
  // must not be null here.
  if (!guard->leaseWatch) guard->leaseWatch = std::make_shared<scopedTransitionLeaseWatch>();
  return guard->leaseWatch;
}

void setScopedTransitionWatchOps(const scopedTransitionGuardPtr& guard,
                                 scopedTransitionWatchOps ops) {
  auto watch = scopedTransitionLeaseWatchOf(guard);
  std::lock_guard lock(watch->mu);
  watch->ops = std::move(ops);
}

scopedTransitionWatchOps defaultScopedTransitionWatchOps() {
  scopedTransitionWatchOps ops;
  ops.capture = captureScopedTransitionPhysicalLease;
  ops.otherDNSExposed = otherDNSExposed;
  ops.ipv6Defaults = [] { return getDefaultRoutesV6Except(interfaceLUID()); };
  ops.resecure = [](const scopedTransitionGuardPtr& guard) {
    // The excluded adapters are collected anew at each run, so one that joined the guard after
    // these operations were set is left out as well.
    return securePhysicalDNS(guard, excludedPolicyLUIDs(*guard)).error();
  };
  ops.registerRoute = registerScopedTransitionRouteWatcher;
  ops.registerInterface = registerScopedTransitionInterfaceWatcher;
  return ops;
}

base::Result<scopedTransitionPhysicalLeaseObservation> observePhysicalLease(
    const scopedTransitionGuardPtr& guard) {
  if (!guard) return errScopedTransitionGuardInactive;
  if (base::Error err = verifyPolicyIntegrity(guard.get())) {
    // A proven integrity failure closes the machine before the invalidation below makes the loss
    // known. Other failures of the check go straight to the invalidation.
    if (base::is(err, errScopedTransitionPolicyIntegrity))
      closeMachineAfterPolicyLoss(guard, "periodic-or-network-check");
    return invalidatePolicyIntegrity(guard.get(), "periodic-or-network-check", err);
  }
  scopedTransitionPhysicalLease held;
  dnsRecordList records;
  uint64_t before = 0;
  {
    // First of two snapshots. The look at the network runs between them without the lock, so it
    // does not block notifications or a close.
    std::lock_guard lock(guard->mu);
    if (!guard->active) return errScopedTransitionGuardInactive;
    held = guard->physicalLease;
    records = guard->blockedDNS;
    before = guard->generation;
  }
  const scopedTransitionWatchOps ops = opsOf(guard);
  const std::set<interfaceLUID> excluded = excludedPolicyLUIDs(*guard);
  auto seen = ops.capture(records, excluded);
  if (!seen) return seen.error();
  auto others = ops.otherDNSExposed(excluded, records);
  if (!others)
    return base::errorf("%w: enumerate protected DNS adapters: %w",
                        errScopedTransitionPhysicalNetworkUnavailable, others.error());
  auto v6 = ops.ipv6Defaults();
  if (!v6)
    return base::errorf("%w: enumerate IPv6 default routes: %w",
                        errScopedTransitionPhysicalNetworkUnavailable, v6.error());
  uint64_t after = 0;
  bool invalidated = false;
  {
    std::lock_guard lock(guard->mu);
    if (!guard->active) return errScopedTransitionGuardInactive;
    // Read again to catch an invalidation during the look: if before is 4 and after is 5, the
    // classification sees that the lease was questioned meanwhile.
    after = guard->generation;
    invalidated = guard->invalidated;
    // A reconciliation may have committed meanwhile without an invalidation;
    // the look is judged against the lease in force at its end.
    held = guard->physicalLease;
  }
  // Any one of the three counts as exposure. A single IPv6 default route is enough, since the
  // barrier leaves none.
  const bool exposed = seen->exposed || *others || !v6->empty();
  scopedTransitionPhysicalLeaseObservation out;
  out.state = classifyScopedTransitionPhysicalLeaseObservation(before, after, invalidated, exposed,
                                                               held, seen->lease);
  // Moved once the classification has read it; the other order would compare against an emptied
  // lease.
  out.lease = std::move(seen->lease);
  out.generation = after;
  return out;
}

void invalidatePhysicalLease(const scopedTransitionGuardPtr& guard, const std::string& reason) {
  if (!guard) return;
  uint64_t generation = 0;
  guardSignalChannel changes;
  {
    std::lock_guard lock(guard->mu);
    // With policyErr set, the loss of the policy is already recorded and the lease is left as it
    // is.
    if (!guard->active || guard->policyErr) return;
    guard->invalidated = true;
    // Flag, generation and relay change under one lock, so whoever reads the new generation under
    // it finds the relay already revoked.
    generation = ++guard->generation;
    if (guard->relay) guard->relay->Revoke();
    changes = guard->changes;
  }
  // Sent after the lock is released, so a receiver that wakes at once can take it.
  if (changes) (void)changes->trySend(guardSignal{});
  diagnosticLogf(
      "scoped transition physical lease invalidated; generation=%d reason=%s "
      "behavior=relay_revoked_fail_closed",
      generation, reason);
}

void invalidateAndSecurePhysicalExposure(const scopedTransitionGuardPtr& guard,
                                         const std::string& reason) {
  // A close that holds the machine closed takes every notification.
  if (!guard || handleClosingNetworkNotification(guard, reason)) return;
  // The relay is revoked right here, while the re-securing, which may wait for barrierMu, goes to
  // its own thread. The notification callback can then return soon, and Unregister has to wait for
  // it.
  invalidatePhysicalLease(guard, reason);
  auto resecure = opsOf(guard).resecure;
  startScopedTransitionBackground(guard, [guard, reason, resecure] {
    base::Error err = resecure
                          ? resecure(guard)
                          : base::newError("scoped transition watch operations are incomplete");
    if (err && !base::is(err, errScopedTransitionGuardInactive))
      diagnosticLogf(
          "emergency scoped leak barrier failed; reason=%s error=%v behavior=relay_revoked", reason,
          err);
  });
}

void verifyNetworkNotification(const scopedTransitionGuardPtr& guard, const std::string& reason) {
  if (!guard || handleClosingNetworkNotification(guard, reason)) return;
  {
    std::lock_guard lock(guard->mu);
    if (!guard->active) return;
  }
  // If the look fails, nothing shows that the lease still holds, so it is invalidated under a
  // reason such as "default-route-change-unverifiable". A policy integrity failure is left out
  // because observePhysicalLease has already dealt with it.
  auto seen = observePhysicalLease(guard);
  if (!seen) {
    if (!base::is(seen.error(), errScopedTransitionPolicyIntegrity))
      invalidatePhysicalLease(guard, reason + "-unverifiable");
    return;
  }
  // Every state but current counts as exposure. The call tests for a closing guard once more, as a
  // close may have begun during the look.
  if (seen->state != scopedTransitionLeaseCurrent)
    invalidateAndSecurePhysicalExposure(guard, reason);
}

guardSignalChannel changeNotifications(const scopedTransitionGuardPtr& guard) {
  if (!guard) return nullptr;
  std::lock_guard lock(guard->mu);
  return guard->changes;
}

void handleScopedTransitionRouteChange(const scopedTransitionGuardPtr& guard,
                                       const win::MIB_IPFORWARD_ROW2* row) {
  if (!guard || !row) return;
  const interfaceLUID luid(row->InterfaceLuid);
  // Tested before the filters below, so any route change on the policy adapter leads to a policy
  // check, default route or not. The empty test keeps a row without a LUID from matching a guard
  // without a policy adapter.
  if (!luid.empty() && luid == expectedPolicyLUID(guard.get())) {
    verifyNetworkNotification(guard, "policy-route-change");
    return;
  }
  if (otherOwnAdapter(*guard, luid)) return;
  base::ipPrefix dest = prefixFromWin(row->DestinationPrefix);
  base::ipAddress hop = addressFromSockaddr(row->NextHop);
  if (!scopedTransitionPhysicalDefaultAppeared(dest, hop)) return;
  // An IPv4 default may be the leased one, so it is looked at first. An IPv6 default on a foreign
  // adapter is exposure in itself, and no look is needed.
  if (dest.addr().is4()) {
    verifyNetworkNotification(guard, "default-route-change");
  } else {
    invalidateAndSecurePhysicalExposure(guard, "ipv6-default-route-change");
  }
}

void handleScopedTransitionInterfaceChange(const scopedTransitionGuardPtr& guard,
                                           const win::MIB_IPINTERFACE_ROW* row) {
  if (!guard || !row) return;
  // Changes on the current policy adapter pass this filter and are verified like those on physical
  // ones.
  if (otherOwnAdapter(*guard, interfaceLUID(row->InterfaceLuid))) return;
  verifyNetworkNotification(guard, "network-interface-change");
}

base::Error registerNetworkWatchers(const scopedTransitionGuardPtr& guard) {
  if (!guard) return errScopedTransitionGuardInactive;
  const scopedTransitionWatchOps ops = opsOf(guard);
  if (!ops.registerRoute || !ops.registerInterface)
    return base::newError("scoped transition watch operations are incomplete");
  // A callback holds the guard only while it runs.
  std::weak_ptr<scopedTransitionGuard> weak = guard;
  // A strong pointer here would form a cycle, guard to watcher to callback to guard, and neither
  // would be freed.
  auto route = ops.registerRoute([weak](const win::MIB_IPFORWARD_ROW2* row) {
    if (auto g = weak.lock()) handleScopedTransitionRouteChange(g, row);
  });
  if (!route) return base::errorf("could not watch physical route changes: %w", route.error());
  auto iface = ops.registerInterface([weak](const win::MIB_IPINTERFACE_ROW* row) {
    if (auto g = weak.lock()) handleScopedTransitionInterfaceChange(g, row);
  });
  if (!iface) {
    (void)(*route)->Unregister();
    return base::errorf("could not watch physical interface changes: %w", iface.error());
  }
  // Stored once both exist. Callbacks may already be running, but they do not read these two
  // fields.
  std::lock_guard lock(guard->mu);
  guard->routeWatcher = *route;
  guard->ifaceWatcher = *iface;
  return {};
}

base::Error unregisterNetworkWatchers(const scopedTransitionGuardPtr& guard) {
  if (!guard) return {};
  networkChangeRegistrationPtr route, iface;
  {
    // Taken out under the lock but unregistered without it: Unregister waits for running
    // callbacks, and those take guard->mu themselves, so holding it would deadlock.
    std::lock_guard lock(guard->mu);
    route = std::exchange(guard->routeWatcher, nullptr);
    iface = std::exchange(guard->ifaceWatcher, nullptr);
  }
  base::Error routeErr = route ? route->Unregister() : base::Error();
  // Runs even if the route watcher failed to unregister; both errors are joined.
  base::Error ifaceErr = iface ? iface->Unregister() : base::Error();
  return base::join(routeErr, ifaceErr);
}

// The task holds the guard; the count lets a close or a test wait for it.
void startScopedTransitionBackground(const scopedTransitionGuardPtr& guard,
                                     std::function<void()> task) {
  auto watch = scopedTransitionLeaseWatchOf(guard);
  {
    std::lock_guard lock(watch->mu);
    // Raised before the thread starts, so a waiter cannot see zero while a task is about to run.
    ++watch->running;
  }
  // The thread is detached, so the count is what a waiter can go by. The captured pointers keep
  // guard and watch alive until the task is over.
  std::thread([guard, watch, task = std::move(task)] {
    task();
    std::lock_guard lock(watch->mu);
    --watch->running;
    watch->idle.notify_all();
  }).detach();
}

// Returns false when the limit passes with tasks still running. A background task must not call
// it, because its own count keeps the total above zero until the limit. True holds for that
// moment, as a later notification can start another task.
bool waitScopedTransitionBackgroundIdle(const scopedTransitionGuardPtr& guard,
                                        std::chrono::milliseconds limit) {
  if (!guard) return true;
  auto watch = scopedTransitionLeaseWatchOf(guard);
  std::unique_lock lock(watch->mu);
  return watch->idle.wait_for(lock, limit, [&] { return watch->running == 0; });
}

}  // namespace tessaline
