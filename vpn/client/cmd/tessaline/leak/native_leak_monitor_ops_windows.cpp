/*
 * Supplies the real operations with which a monitor notices and repairs leaks while a tunnel is
 * up. Windows route and interface notifications are turned into reason strings for a trigger. A
 * repair records its target state first, applies the change, and puts the old record back only
 * after a proven undo. DNS is planned anew with regard to the records already owned, so that
 * adapters whose barrier no longer holds are not forgotten. The last function ties these parts to
 * one tunnel's LUID, so that its own routes are not treated as leaks.
 */
#include "vpn/client/cmd/tessaline/leak/native_leak_monitor_ops_windows.h"

#include <mutex>
#include <utility>

#include "platform/win/ws2def.h"
#include "vpn/client/cmd/tessaline/leak/dns_barrier_windows.h"
#include "vpn/client/cmd/tessaline/leak/interface_dns_registry_windows.h"
#include "vpn/client/cmd/tessaline/leak/ipv6_barrier_windows.h"
#include "vpn/client/cmd/tessaline/leak/ipv6_default_capture_windows.h"
#include "vpn/client/cmd/tessaline/leak/leak_mutation_windows.h"
#include "vpn/client/cmd/tessaline/leak/leak_state_file_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/default_routes_windows.h"

namespace tessaline {

// Success means that no physical IPv4 default route is left beside the tunnel's. A failed read is
// returned as an error, so that an unknown state does not pass as blocked.
base::Error verifyNativeLeakIPv4Postcondition(interfaceLUID tunnelLUID) {
  auto routes = getPhysicalDefaultRoutesV4Except(tunnelLUID);
  if (!routes) return routes.error();
  if (routes->empty()) return {};
  return base::errorf("IPv4 Kill Switch postcondition failed: %d physical default routes remain",
                      routes->size());
}

std::optional<std::string> nativeLeakRouteChangeReason(const win::MIB_IPFORWARD_ROW2* row) {
  if (!row) return std::nullopt;
  base::ipPrefix p = prefixFromWin(row->DestinationPrefix);
  if (!p.isValid()) return std::nullopt;
  if (isFamilyIPv6(row->DestinationPrefix.Prefix.si_family)) {
    if (p.bits() == 0) return "ipv6-default-route-change";
    return std::nullopt;
  }
  if (row->DestinationPrefix.Prefix.si_family == familyIPv4) return "ipv4-route-change";
  return std::nullopt;
}

std::optional<std::string> nativeLeakInterfaceChangeReason(const win::MIB_IPINTERFACE_ROW* row) {
  if (!row) return std::nullopt;
  return "network-interface-change";
}

namespace {

// The callback's context lives as long as the watcher; the host's cancel
// returns only after running callbacks have returned, so Unregister does too.
class notificationWatcher : public nativeLeakMonitorWatcher {
 public:
  explicit notificationWatcher(nativeLeakMonitorTrigger trigger) : trigger_(std::move(trigger)) {}
  ~notificationWatcher() override { (void)Unregister(); }

  // Clearing the handle first makes this cancel at most once: a second call, or the destructor
  // after an explicit call, finds null and returns success.
  base::Error Unregister() override {
    std::lock_guard lock(mu_);
    if (!handle_) return {};
    win::HANDLE h = std::exchange(handle_, nullptr);
    // The lock is held while this waits for running callbacks, which works only because they never
    // take it. A trigger must not call Unregister on its own watcher, as it would wait for itself
    // to return.
    return winStatus(win::CancelMibChangeNotify2(h));
  }

  void adopt(win::HANDLE h) {
    std::lock_guard lock(mu_);
    handle_ = h;
  }

  // Runs on a system thread and may overlap with other callbacks. It touches only the constant
  // trigger, so it needs no lock, but the trigger itself must cope with concurrent calls.
  static void onRoute(void* ctx, win::PMIB_IPFORWARD_ROW2 row, win::MIB_NOTIFICATION_TYPE) {
    if (auto reason = nativeLeakRouteChangeReason(row))
      static_cast<notificationWatcher*>(ctx)->trigger_(*reason);
  }
  static void onInterface(void* ctx, win::PMIB_IPINTERFACE_ROW row, win::MIB_NOTIFICATION_TYPE) {
    if (auto reason = nativeLeakInterfaceChangeReason(row))
      static_cast<notificationWatcher*>(ctx)->trigger_(*reason);
  }

 private:
  const nativeLeakMonitorTrigger trigger_;
  std::mutex mu_;  // never held by a callback
  win::HANDLE handle_ = nullptr;
};

template <class Register>
base::Result<nativeLeakMonitorWatcherPtr> registerWatcher(nativeLeakMonitorTrigger trigger,
                                                          Register reg) {
  if (!trigger) return base::newError("notification callback is nil");
  // The watcher is created before the registration because its address is the callback context,
  // and that address must stay the same until the cancel.
  auto w = std::make_shared<notificationWatcher>(std::move(trigger));
  win::HANDLE h = nullptr;
  // On failure no handle is adopted, so destroying the watcher cancels nothing.
  if (base::Error err = winStatus(reg(w.get(), &h))) return err;
  // A notification may arrive before this line. That does no harm, since callbacks do not use the
  // handle.
  w->adopt(h);
  return nativeLeakMonitorWatcherPtr(w);
}

}  // namespace

base::Result<nativeLeakMonitorWatcherPtr> registerNativeLeakRouteWatcher(
    nativeLeakMonitorTrigger trigger) {
  return registerWatcher(std::move(trigger), [](void* ctx, win::HANDLE* h) {
    // AF_UNSPEC covers IPv4 and IPv6 with one registration. FALSE asks for no initial
    // notification, so the trigger fires on changes and not on the registration itself.
    return win::NotifyRouteChange2(win::AF_UNSPEC, &notificationWatcher::onRoute, ctx, win::FALSE,
                                   h);
  });
}

base::Result<nativeLeakMonitorWatcherPtr> registerNativeLeakInterfaceWatcher(
    nativeLeakMonitorTrigger trigger) {
  return registerWatcher(std::move(trigger), [](void* ctx, win::HANDLE* h) {
    return win::NotifyIpInterfaceChange(win::AF_UNSPEC, &notificationWatcher::onInterface, ctx,
                                        win::FALSE, h);
  });
}

// ---- write-ahead ----

nativeLeakWriteAheadFileOps defaultNativeLeakWriteAheadFileOps() {
  nativeLeakWriteAheadFileOps ops;
  ops.persist = [](const std::string& dir, const leakState& s) {
    return persistLeakState(dir, true, s);
  };
  ops.restorePrevious = [](const std::string& dir, const leakState& s) {
    return restoreScopedLeakStateSnapshot(dir, s);
  };
  return ops;
}

// The record on disk must cover whatever may be changed on the machine at each moment. It
// therefore names the target before apply runs, and goes back to the previous state only when the
// change is known to be undone.
base::Error applyNativeLeakMutationWriteAheadWith(
    const nativeLeakWriteAheadFileOps& files, const std::string& runFolder, const leakState& target,
    const leakState& previous, const nativeLeakStep& apply, const nativeLeakStep& rollback) {
  if (!files.persist || !files.restorePrevious || !apply || !rollback)
    return base::newError("native leak-protection write-ahead operations are incomplete");
  // If this write fails, nothing has been changed yet and no rollback is needed.
  if (base::Error err = files.persist(runFolder, target)) return err;
  base::Error applyErr = apply();
  if (!applyErr) return {};
  // The target record stays on disk here, because a recovery still needs it to restore what the
  // rollback could not. The added errTunnelCleanupIncomplete lets callers detect this case.
  if (base::Error r = rollback())
    return base::join(applyErr, base::errorf("%w: native leak-protection rollback: %v",
                                             errTunnelCleanupIncomplete, r));
  // Apply itself reported an uncertain leftover, so even a successful rollback does not prove a
  // restored machine, and the target record is kept.
  if (base::is(applyErr, errTunnelCleanupIncomplete)) return applyErr;
  if (base::Error w = files.restorePrevious(runFolder, previous))
    return base::join(applyErr, base::errorf("%w: restore native leak-state snapshot: %v",
                                             errTunnelCleanupIncomplete, w));
  return applyErr;
}

base::Error applyNativeLeakMutationWriteAhead(const std::string& runFolder, const leakState& target,
                                              const leakState& previous,
                                              const nativeLeakStep& apply,
                                              const nativeLeakStep& rollback) {
  return applyNativeLeakMutationWriteAheadWith(defaultNativeLeakWriteAheadFileOps(), runFolder,
                                               target, previous, apply, rollback);
}

// ---- DNS re-plan ----

nativeLeakDNSPlanOps defaultNativeLeakDNSPlanOps() {
  nativeLeakDNSPlanOps ops;
  ops.plan = [](const dnsExcludedLUIDs& excluded, const std::vector<interfaceDNS>& owned) {
    return planOtherDNSExceptWithServers(excluded, {}, owned);
  };
  ops.currentNetwork = currentDNSNetwork;
  ops.currentServers = [](interfaceLUID luid) { return ipHelper()->adapterDNSServers(luid); };
  ops.staticServers = interfaceDNSStaticServers;
  return ops;
}

namespace {

bool planned(const std::vector<interfaceDNS>& records, interfaceLUID luid) {
  for (const auto& r : records)
    if (r.luid == luid) return true;
  return false;
}

}  // namespace

// Joins a fresh plan with owned records that still need work. With adapters 5, 7 and 9 owned,
// where the plan covers 5, 7 is gone, and 9 is on its recorded network with its barrier broken,
// only 9 is retained and merged with the plan. A failed check ends the planning with an error
// instead of dropping the adapter silently.
base::Result<std::vector<interfaceDNS>> planNativeLeakMonitorDNSWith(
    const nativeLeakDNSPlanOps& ops, const dnsExcludedLUIDs& excluded,
    const std::vector<interfaceDNS>& owned) {
  if (!ops.plan || !ops.currentNetwork || !ops.currentServers || !ops.staticServers)
    return base::newError("native leak monitor DNS planning operations are incomplete");
  auto plan = ops.plan(excluded, owned);
  if (!plan) return plan.error();
  std::vector<interfaceDNS> retained;
  for (const auto& rec : owned) {
    if (excluded.count(rec.luid) || planned(*plan, rec.luid)) continue;
    auto now = ops.currentNetwork(rec.luid);
    if (!now) return base::errorf("check protected DNS interface %d: %w", rec.luid, now.error());
    // A record belongs to an adapter on a certain network. If the adapter is gone or has joined
    // another network, the old record no longer describes it and is not carried over.
    if (now->gone || !sameDNSNetworkIdentity(now->network, rec.networkGUID)) continue;
    auto present = ops.currentServers(rec.luid);
    if (!present)
      return base::errorf("read protected DNS interface %d: %w", rec.luid, present.error());
    interfaceDNS expected = rec;
    // A record that lists no blocked servers is compared with the standard fail-closed endpoints.
    // They are filled into a copy, so the caller's record stays unchanged.
    if (expected.blockedServers.empty()) expected.blockedServers = failClosedDNSEndpoints();
    auto post =
        dnsBarrierPostconditionSatisfiedWithStatic(*present, true, ops.staticServers, expected);
    if (!post)
      return base::errorf("verify retained DNS barrier on interface %d: %w", rec.luid,
                          post.error());
    // An adapter whose barrier still holds is left out, as it needs no new change. Otherwise the
    // completed copy is kept, with its blocked servers filled in.
    if (!post->satisfied) retained.push_back(std::move(expected));
  }
  return mergeScopedTransitionDNS(*plan, retained);
}

base::Result<std::vector<interfaceDNS>> planNativeLeakMonitorDNS(
    const dnsExcludedLUIDs& excluded, const std::vector<interfaceDNS>& owned) {
  return planNativeLeakMonitorDNSWith(defaultNativeLeakDNSPlanOps(), excluded, owned);
}

// ---- the defaults ----

nativeLeakMonitorOps defaultNativeLeakMonitorOps(interfaceLUID tunnelLUID) {
  // The LUID is captured by value in the callbacks that need it, so the set can be kept after this
  // call returns.
  nativeLeakMonitorOps ops;
  ops.getIPv4Routes = [tunnelLUID] { return getPhysicalDefaultRoutesV4Except(tunnelLUID); };
  ops.getIPv6Routes = [tunnelLUID] { return getDefaultRoutesV6Except(tunnelLUID); };
  ops.planDNS = planNativeLeakMonitorDNS;
  ops.writeAhead = applyNativeLeakMutationWriteAhead;
  ops.persistState = [](const std::string& dir, const leakState& s) {
    return persistLeakState(dir, true, s);
  };
  ops.applyIPv4 = [tunnelLUID](const std::vector<defaultRoute>& routes) {
    // The monitor's own verification looks again and widens for a newcomer.
    return deleteIPv4DefaultRouteSnapshotLeavingNewcomers(routes, tunnelLUID);
  };
  ops.applyIPv6 = applyIPv6BarrierPlan;
  ops.applyIPv6Durably = [](const std::vector<defaultRouteV6>& routes,
                            const teredoDurabilityFactory& durability) {
    // The factory is copied into the callback and asked once per acquired entry, so that each
    // Teredo gate gets durability operations made for its own route.
    teredoDurableAcquire acquire = [durability](const defaultRouteV6& entry) {
      teredoBarrierDurabilityOps d = durability ? durability(entry) : teredoBarrierDurabilityOps{};
      return acquireTeredoDefaultRouteDurablyWith(defaultTeredoDefaultRouteGateOps(), d, entry);
    };
    return applyIPv6BarrierPlanDurablyWith(routes, acquire);
  };
  ops.applyDNS = applyDNSBarrierPlan;
  ops.verifyIPv4 = [tunnelLUID] { return verifyNativeLeakIPv4Postcondition(tunnelLUID); };
  ops.verifyIPv6 = [tunnelLUID] { return verifyNoIPv6DefaultRoutesExcept(tunnelLUID); };
  ops.verifyDNS = verifyOtherDNSBarrier;
  ops.verifyPolicy = observeNativeTunnelPolicyIntegrity;
  ops.restoreIPv4 = restorePhysicalDefaultRoutesV4;
  ops.restoreIPv6 = [](const std::vector<defaultRouteV6>& routes) {
    return restoreScopedIPv6Defaults(routes);
  };
  ops.restoreDNS = restoreOtherDNSChecked;
  ops.registerRoute = registerNativeLeakRouteWatcher;
  ops.registerIface = registerNativeLeakInterfaceWatcher;
  return ops;
}

}  // namespace tessaline
