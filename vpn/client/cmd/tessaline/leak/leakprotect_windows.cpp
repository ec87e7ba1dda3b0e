/*
 * Builds, applies and undoes the leak barriers of one tunnel around a single shared plan object.
 * Preparation fills the plan with the routes and DNS records to change and writes them to disk.
 * Applying narrows the plan to what was really taken from the user, and rollback reads that
 * narrowed plan. Whenever a list in the plan shrinks or a Teredo entry changes owner, the record
 * is rewritten through the plan's persistState, so that a later recovery works from the same
 * lists. The machine is reached through the operations passed in, and a missing one is reported as
 * an error when its step needs it.
 */
#include "vpn/client/cmd/tessaline/leak/leakprotect_windows.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/format.h"
#include "vpn/client/cmd/tessaline/diag/diagnostic_windows.h"
#include "vpn/client/cmd/tessaline/leak/ipv6_barrier_windows.h"
#include "vpn/client/cmd/tessaline/leak/ipv6_default_capture_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/default_routes_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/leak_network_identity.h"

namespace tessaline {
namespace {

constexpr int dnsBarrierPort = 53;
constexpr const char* noPhysicalRouteForKillSwitch =
    "не найден физический IPv4-маршрут для включения Kill Switch";

base::Error incompleteOps() {
  return base::newError("native leak-protection operations are incomplete");
}

defaultRouteState routeState(const defaultRoute& r) {
  return defaultRouteState{r.luid, r.nextHop, r.routeMetric, r.networkGUID};
}

// The IPv6 list is a separate argument so that a list the plan has not adopted yet can be recorded
// first. The other parts come from the plan as it stands.
leakState planState(const nativeLeakProtectionPlan& plan,
                    const std::vector<defaultRouteV6>& gatewaysV6) {
  return nativeLeakProtectionStateAllV4(plan.origV4, plan.blockV4, plan.gatewaysV4, gatewaysV6,
                                        plan.dns);
}

// Adopts the new IPv6 list only once the record holding it is on disk.
base::Result<bool> persistTeredoOwnership(nativeLeakProtectionPlan& plan,
                                          const teredoRouteListUpdate& update) {
  // False means that nothing had to be written, which is not an error. True means that the record
  // was replaced.
  if (!update.changed) return false;
  if (!plan.persistState)
    return base::newError("native Teredo ownership persistence is unavailable");
  // A failed write returns before the assignment below, so the plan keeps the old list and still
  // matches the record on disk.
  if (auto err = plan.persistState(planState(plan, update.routes))) return err;
  plan.gatewaysV6 = update.routes;
  return true;
}

// Fills the plan only for the protections asked for. The reservation comes last because it is the
// one step that holds a resource: a failed capture or DNS plan before it leaves nothing to close.
base::Error prepareCaptures(nativeLeakProtectionPlan& plan, bool protectIPv6, bool protectDNS,
                            const nativeLeakProtectionOps& ops) {
  if (plan.blockV4) {
    if (!ops.captureIPv4) return incompleteOps();
    auto routes = ops.captureIPv4(plan.tunnelLUID);
    if (!routes) return routes.error();
    // An empty IPv4 list is an error because a Kill Switch with no route to block cannot be set
    // up. An empty IPv6 list below is accepted: the machine may simply have no IPv6 default route.
    if (routes->empty()) return base::newError(noPhysicalRouteForKillSwitch);
    plan.gatewaysV4 = std::move(*routes);
  }
  if (protectIPv6) {
    if (!ops.captureIPv6) return incompleteOps();
    auto routes = ops.captureIPv6(plan.tunnelLUID);
    if (!routes) return routes.error();
    plan.gatewaysV6 = std::move(*routes);
  }
  if (protectDNS) {
    if (!ops.planDNS || !ops.startReservation) return incompleteOps();
    auto records = ops.planDNS(plan.dnsExcluded);
    if (!records) return records.error();
    plan.dns = std::move(*records);
    auto reservation = ops.startReservation(dnsBarrierPort);
    if (!reservation)
      return base::errorf("reserve fail-closed DNS endpoints: %w", reservation.error());
    plan.dnsBarrier = std::move(*reservation);
  }
  return {};
}

}  // namespace

leakState nativeLeakProtectionStateAllV4(const defaultRoute& origV4, bool blockV4,
                                         const std::vector<defaultRoute>& gatewaysV4,
                                         const std::vector<defaultRouteV6>& gatewaysV6,
                                         const std::vector<interfaceDNS>& dns) {
  leakState s;
  s.ipv4Blocked = blockV4;
  for (const auto& r : gatewaysV4) s.gatewaysV4.push_back(routeState(r));
  // A record of a blocked barrier names only routes it deleted: the single
  // slot is what a recovery falls back to when the list is empty (records
  // older than the list), so once every planned route was found gone it must
  // stay empty or the recovery would create a route nobody has any more.
  if (!blockV4) {
    // Without a block the slot carries the original route. With a block and planned routes A and B
    // it carries A, while the list holds both; after both were found gone, slot and list are empty
    // though ipv4Blocked stays true.
    s.gatewayV4 = routeState(origV4);
  } else if (!gatewaysV4.empty()) {
    s.gatewayV4 = routeState(gatewaysV4.front());
  }
  s.gatewaysV6 = gatewaysV6;
  s.ipv6Blocked = !gatewaysV6.empty();
  if (!gatewaysV6.empty()) s.gatewayV6 = gatewaysV6.front();
  s.dns = dns;
  return s;
}

// Captures into a new plan, then writes the record before handing the plan out, so a caller that
// holds a plan with something to record also has that record on disk.
base::Result<nativeLeakProtectionPlanPtr> prepareNativeLeakProtectionWriteAheadWith(
    const std::string& runFolder, const defaultRoute& origV4, interfaceLUID tunnelLUID,
    bool blockV4, bool protectIPv6, bool protectDNS, const nativeLeakProtectionOps& ops) {
  auto plan = std::make_shared<nativeLeakProtectionPlan>();
  plan->dir = runFolder;
  plan->origV4 = origV4;
  plan->blockV4 = blockV4;
  plan->tunnelLUID = tunnelLUID;
  // The tunnel's own adapter is kept out of the DNS plan, and the same set is passed to the DNS
  // verification later. An empty LUID is not inserted, as it names no adapter.
  if (!tunnelLUID.empty()) plan->dnsExcluded.insert(tunnelLUID);
  if (ops.persistLeakState) {
    // Folder and persist function are copied into the closure, so the plan can rewrite its record
    // after the operations passed in here are destroyed. The true selects replacing, since by then
    // the record exists.
    plan->persistState = [dir = runFolder, persist = ops.persistLeakState](const leakState& s) {
      return persist(dir, true, s);
    };
  }
  if (auto err = prepareCaptures(*plan, protectIPv6, protectDNS, ops)) return err;

  leakState state = planState(*plan, plan->gatewaysV6);
  // An empty state gets no file. The flag then stays false, and both the later rewrites of a
  // narrowed plan and the clearing in the rollback are skipped.
  plan->ownsRecord = !isEmptyLeakState(state);
  if (plan->ownsRecord) {
    base::Error writeErr =
        ops.persistLeakState ? ops.persistLeakState(runFolder, false, state) : incompleteOps();
    if (writeErr) {
      base::Error closeErr;
      // The reservation is the only thing held at this point, so it is closed here. A close error
      // is joined to the write error rather than replacing it.
      if (plan->dnsBarrier) closeErr = plan->dnsBarrier->Close();
      plan->dnsBarrier.reset();
      return closeErr ? base::join(writeErr, closeErr) : writeErr;
    }
  }
  return plan;
}

// Wraps both callbacks to see which route failed uncertainly and whether the undo failed, then
// derives the list from that. With A applied and B failing plainly, a successful undo leaves an
// empty list and a failed undo leaves A. If B failed with errTunnelCleanupIncomplete, B is added
// in either case.
base::Result<ipv6RouteList> applyNativeIPv6BarrierPlanTrackedWith(
    const ipv6RouteList& routes, const std::function<base::Error(const defaultRouteV6&)>& acquire,
    const std::function<base::Error(const ipv6RouteList&)>& restore) {
  if (!acquire || !restore) {
    return base::Result<ipv6RouteList>(
        ipv6RouteList{}, base::newError("tracked IPv6 barrier operations are incomplete"));
  }
  std::optional<defaultRouteV6> uncertain;
  bool restoreFailed = false;
  auto watchedAcquire = [&](defaultRouteV6 route) -> base::Error {
    base::Error err = acquire(route);
    // This error code means that the route may be blocked although its acquire failed. An undo
    // that covers only applied routes would miss it, so it is remembered separately.
    if (err && base::is(err, errTunnelCleanupIncomplete)) uncertain = std::move(route);
    return err;
  };
  auto watchedRestore = [&](const ipv6RouteList& applied) -> base::Error {
    base::Error err = restore(applied);
    if (err) restoreFailed = true;
    return err;
  };
  auto result = applyIPv6BarrierPlanWith(routes, watchedAcquire, watchedRestore);
  if (result.ok()) return flattenDefaultRoutesV6(result.value());
  ipv6RouteList left;
  if (restoreFailed && result.hasValue()) left = result.value();
  if (uncertain) left.push_back(*uncertain);
  // Value and error are returned together, so a caller must read the value on failure too, or it
  // loses the routes that still need restoring.
  return base::Result<ipv6RouteList>(flattenDefaultRoutesV6(left), result.error());
}

namespace {

// Without a record of its own the plan has nothing to update, and that counts as success.
base::Error persistNarrowedPlan(const nativeLeakProtectionPlan& plan) {
  if (!plan.ownsRecord) return {};
  if (!plan.persistState) return base::newError("native leak-state persistence is unavailable");
  return plan.persistState(planState(plan, plan.gatewaysV6));
}

// A planned route another program removed before its delete was no longer
// the user's: neither the rollback, the teardown nor a recovery may create
// it. The plan forgets it at once and its record follows.
base::Error keepDeletedIPv4(nativeLeakProtectionPlan& plan,
                            const std::vector<defaultRoute>& deleted) {
  std::vector<defaultRoute> kept;
  for (const auto& r : plan.gatewaysV4)
    if (std::any_of(deleted.begin(), deleted.end(),
                    [&](const defaultRoute& d) { return sameDefaultRouteIdentity(d, r); }))
      kept.push_back(r);
  // Equal sizes mean that every planned route was deleted by this plan, so no write is needed.
  // With A and B planned and only A deleted, the plan keeps A and the record is replaced.
  if (kept.size() == plan.gatewaysV4.size()) return {};
  plan.gatewaysV4 = std::move(kept);
  return persistNarrowedPlan(plan);
}

ipv6RouteList withoutRoutesV6(ipv6RouteList routes, const ipv6RouteList& gone) {
  std::erase_if(routes, [&](const defaultRouteV6& r) {
    return std::any_of(gone.begin(), gone.end(),
                       [&](const defaultRouteV6& g) { return sameDefaultRouteV6Identity(g, r); });
  });
  return routes;
}

}  // namespace

// Runs the barrier over a copy of the planned routes, then sorts the outcome: what the rollback
// must restore, what was already gone, and what stays in the plan. With plain routes A and B where
// B is already gone, both count as applied, but plan, rollback list and record end up with A
// alone.
base::Error applyIPv6With(nativeLeakProtectionPlan& plan,
                          const std::function<base::Error(const defaultRouteV6&)>& acquire,
                          const std::function<base::Error(const ipv6RouteList&)>& restore,
                          const std::function<base::Error()>& verify) {
  // Cleared before the early return, so that a list from an earlier run cannot reach the rollback.
  plan.rollbackGatewaysV6.clear();
  if (plan.gatewaysV6.empty()) return {};
  // Promotions rewrite gatewaysV6 while the entries are applied.
  const ipv6RouteList entries = plan.gatewaysV6;
  // A plain route found already gone counts for the barrier but, as for
  // IPv4, is not the user's any more: no undo, teardown or recovery makes it.
  ipv6RouteList gone;
  // Stays empty when acquire is empty, so the check for incomplete operations in the tracked apply
  // still sees the gap. restoreOurs follows the same pattern.
  std::function<base::Error(const defaultRouteV6&)> acquireOrGone;
  if (acquire) {
    acquireOrGone = [&](const defaultRouteV6& r) -> base::Error {
      base::Error err = acquire(r);
      // A Teredo result is passed on unchanged, even an error that says already gone: its barrier
      // is a gate with recorded ownership, not a deleted route.
      if (isTeredoBarrier(r) || !routeAlreadyGone(err)) return err;
      diagnosticLogf(
          "IPv6 default route already gone before its delete; interface_luid=%v next_hop=%s "
          "ownership=none",
          r.luid, r.nextHop.String());
      gone.push_back(r);
      // Success lets the remaining entries go on. The route is kept in gone so that it can be
      // taken out of every list that leads to a restore.
      return base::Error();
    };
  }
  std::function<base::Error(const ipv6RouteList&)> restoreOurs;
  if (restore) {
    restoreOurs = [&](const ipv6RouteList& applied) {
      return restore(withoutRoutesV6(applied, gone));
    };
  }
  auto tracked = applyNativeIPv6BarrierPlanTrackedWith(entries, acquireOrGone, restoreOurs);
  ipv6RouteList held =
      tracked.hasValue() ? withoutRoutesV6(tracked.value(), gone) : ipv6RouteList{};
  // Filters the plan's current list, not the entries copy, because the copy lacks the ownership
  // promoted during the apply.
  if (!gone.empty()) plan.gatewaysV6 = withoutRoutesV6(plan.gatewaysV6, gone);
  // A gate whose ownership never reached the record was not closed by this
  // plan; reopening it would undo another program's barrier.
  for (auto& r : markAcquiredTeredoBarriers(held, plan.gatewaysV6).routes) {
    if (!isTeredoBarrier(r) || r.barrierAcquired) plan.rollbackGatewaysV6.push_back(std::move(r));
  }
  if (!tracked.ok()) return tracked.error();
  if (!gone.empty())
    if (base::Error err = persistNarrowedPlan(plan)) return err;
  if (!verify) return base::newError("IPv6 barrier verifier is nil");
  return verify();
}

// Stops at the first failure and leaves earlier steps in place for the rollback. IPv4 narrows the
// plan before IPv6 starts, so a failure further on already finds the right IPv4 list.
base::Error applyNativeLeakProtectionWith(nativeLeakProtectionPlan* plan,
                                          const nativeLeakProtectionOps& ops) {
  if (!plan) return {};
  if (plan->blockV4) {
    if (!ops.applyIPv4) return incompleteOps();
    auto deleted = ops.applyIPv4(plan->gatewaysV4, plan->tunnelLUID);
    if (!deleted) return deleted.error();
    if (auto err = keepDeletedIPv4(*plan, *deleted)) return err;
  }
  std::function<base::Error(const defaultRouteV6&)> acquire;
  if (ops.acquireIPv6) {
    acquire = [&](const defaultRouteV6& r) { return ops.acquireIPv6(*plan, r); };
  }
  std::function<base::Error()> verify;
  // Left empty when the operation is missing; applyIPv6With reports that, but only if there are
  // IPv6 routes to block.
  if (ops.verifyIPv6) verify = [&] { return ops.verifyIPv6(plan->tunnelLUID); };
  if (auto err = applyIPv6With(*plan, acquire, ops.restoreIPv6, verify)) return err;
  if (plan->dns.empty()) return {};
  if (!ops.applyDNS || !ops.verifyDNS) return incompleteOps();
  if (auto applied = ops.applyDNS(plan->dns); !applied) return applied.error();
  return ops.verifyDNS(plan->dnsExcluded, plan->dns);
}

base::Error rollbackCheckedWith(nativeLeakProtectionPlan* plan,
                                const nativeLeakProtectionOps& ops) {
  if (!plan) return {};
  // Checked before the first restore, so an incomplete set of operations changes nothing and the
  // record stays for a later attempt.
  if (!ops.restoreDNS || !ops.restoreIPv6 || !ops.restoreIPv4 || !ops.clearLeakState) {
    return base::errorf("%w: native leak-protection rollback operations are incomplete",
                        errTunnelCleanupIncomplete);
  }
  // Results are collected and not returned at once: a DNS failure must not keep the IPv6 and IPv4
  // routes from being restored.
  std::vector<base::Error> failures;
  base::Error dnsErr = ops.restoreDNS(plan->dns);
  failures.push_back(dnsErr);
  // Until the other adapters point away from the barrier again, port 53 must
  // stay ours.
  if (!dnsErr && plan->dnsBarrier) {
    failures.push_back(plan->dnsBarrier->Close());
    plan->dnsBarrier.reset();
  }
  // IPv6 uses the list of what is really held, because the plan may still name entries that were
  // never blocked. IPv4 uses the plan's own list, which applying has narrowed to the deleted
  // routes.
  failures.push_back(ops.restoreIPv6(plan->rollbackGatewaysV6));
  if (plan->blockV4) failures.push_back(ops.restoreIPv4(plan->gatewaysV4));
  base::Error failed = base::join(failures);
  // One failed step is enough to keep the record, since it is what a later recovery restores from.
  // Once cleared, the flag drops so that a repeated rollback does not clear it again.
  if (!failed && plan->ownsRecord) {
    failed = ops.clearLeakState(plan->dir);
    if (!failed) plan->ownsRecord = false;
  }
  if (!failed) return {};
  return base::errorf("%w: native leak-protection rollback: %w", errTunnelCleanupIncomplete,
                      failed);
}

nativeLeakProtectionSnapshot Snapshot(const nativeLeakProtectionPlan* plan) {
  if (!plan) return {};
  defaultRouteV6Snapshot folded = completeDefaultRouteV6Snapshot(plan->gatewaysV6);
  return nativeLeakProtectionSnapshot{plan->blockV4, folded.route, folded.found, plan->dns};
}

// The exchange leaves the plan without a reservation, so a second call returns null and the
// reservation has one owner at a time.
closablePtr takeDNSBarrier(nativeLeakProtectionPlan* plan) {
  if (!plan) return nullptr;
  return std::exchange(plan->dnsBarrier, nullptr);
}

// Both callbacks hold a reference to the plan, so the plan must outlive the returned operations.
teredoBarrierDurabilityOps nativeTeredoDurability(nativeLeakProtectionPlan& plan) {
  teredoBarrierDurabilityOps d;
  d.promote = [&plan](const defaultRouteV6& route) -> base::Result<bool> {
    bool listed = false;
    for (const auto& entry : flattenDefaultRoutesV6(plan.gatewaysV6)) {
      if (isTeredoBarrier(entry) && sameDefaultRouteV6Identity(entry, route)) listed = true;
    }
    // Promoting an unlisted route would close a gate that no record names. The search runs over
    // the flattened list, so that entries folded into another route are found too.
    if (!listed)
      return base::newError("native Teredo ownership target is missing from the durable plan");
    return persistTeredoOwnership(plan, setTeredoBarrierAcquired(plan.gatewaysV6, true, route));
  };
  d.demote = [&plan](const defaultRouteV6& route) -> base::Error {
    return persistTeredoOwnership(plan, setTeredoBarrierAcquired(plan.gatewaysV6, false, route))
        .error();
  };
  return d;
}

// A plain route needs no further write, as preparation already recorded it; it is blocked,
// verified and restored on failure by blockIPv6With. A Teredo entry also needs its ownership on
// disk, so it takes the gate together with the plan's durability callbacks.
base::Error acquireIPv6RouteDurablyWith(nativeLeakProtectionPlan& plan,
                                        const teredoDefaultRouteGateOps& gate,
                                        const defaultRouteV6& route) {
  if (!isTeredoBarrier(route)) {
    return blockIPv6With(blockIPv6Route, verifyNoIPv6DefaultRoutes, restoreIPv6RouteChecked, route);
  }
  return acquireTeredoDefaultRouteDurablyWith(gate, nativeTeredoDurability(plan), route).error();
}

}  // namespace tessaline
