/*
 * Applies leak-protection changes so that a crash or failure can be undone. The write-ahead
 * function stores the intended state on disk first, then applies, and on failure rolls back before
 * it puts the earlier state back. The plan functions block IPv6 entries one by one and return what
 * this run owns, which is what the restore must return. scopedLeakBarrierMutation joins the IPv6
 * and DNS steps and remembers their results for its rollback. The merge functions combine owned
 * records with newly observed ones.
 */
#include "vpn/client/cmd/tessaline/leak/leak_mutation_windows.h"

#include <algorithm>
#include <map>

#include "base/format.h"
#include "base/strings.h"
#include "vpn/client/cmd/tessaline/common/guid.h"
#include "vpn/client/cmd/tessaline/leak/leak_state_file_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/leak_network_identity.h"
#include "vpn/client/cmd/tessaline/netconfig/netconfig_windows.h"

namespace tessaline {
namespace {

bool isTeredoGate(const defaultRouteV6& r) {
  return r.barrierKind == ipv6BarrierKindTeredo;
}

// Equal GUIDs are found with sameGUID first, so two spellings of one GUID fall through to the
// barrier kind and interface.
bool leaseLess(const defaultRouteV6& a, const defaultRouteV6& b) {
  if (a.luid != b.luid) return a.luid < b.luid;
  if (a.nextHop != b.nextHop) return a.nextHop < b.nextHop;
  if (a.routeMetric != b.routeMetric) return a.routeMetric < b.routeMetric;
  if (sameGUID(a.networkGUID, b.networkGUID)) {
    if (a.barrierKind != b.barrierKind) return a.barrierKind < b.barrierKind;
    return guidValue::fromText(a.interfaceGUID) < guidValue::fromText(b.interfaceGUID);
  }
  return guidValue::fromText(a.networkGUID) < guidValue::fromText(b.networkGUID);
}

}  // namespace

base::Error restoreScopedLeakStateSnapshot(std::string_view runFolder,
                                           const std::optional<leakState>& before) {
  // An earlier state that was missing or empty is restored by clearing the stored one, not by
  // writing an empty record.
  if (before && !isEmptyLeakState(*before)) return persistLeakState(runFolder, true, *before);
  return clearLeakStateChecked(runFolder);
}

base::Error applyScopedLeakMutationWriteAhead(std::string_view runFolder, bool replace,
                                              const std::optional<leakState>& before,
                                              const std::function<base::Error()>& apply,
                                              const std::function<base::Error()>& rollback,
                                              const leakState& after) {
  // The record must reach the disk before the first change: after a crash during apply it is what
  // tells the recovery what to put back. If the write fails, nothing has been changed yet.
  if (auto err = persistLeakState(runFolder, replace, after)) return err;
  bool wrote = !isEmptyLeakState(after);
  base::Error applyErr = apply ? apply() : base::newError("scoped leak mutation has no apply");
  if (!applyErr) return base::Error();
  // This error says that an undo inside apply already failed. The record stays on disk for the
  // recovery, and no second rollback runs.
  if (base::is(applyErr, errTunnelCleanupIncomplete)) return applyErr;
  base::Error undoErr =
      rollback ? rollback() : base::newError("scoped leak mutation has no rollback");
  // The new record also stays when the rollback fails, since it still names changes left on the
  // machine. The earlier state returns only after a full undo.
  if (undoErr) {
    return base::join(applyErr, base::errorf("%w: scoped leak-protection rollback: %v",
                                             errTunnelCleanupIncomplete, undoErr));
  }
  // Nothing of ours is on disk when nothing was written: leave the file alone.
  if (!wrote) return applyErr;
  if (auto err = restoreScopedLeakStateSnapshot(runFolder, before)) {
    return base::join(applyErr, base::errorf("%w: restore scoped leak-state snapshot: %v",
                                             errTunnelCleanupIncomplete, err));
  }
  return applyErr;
}

// Entries are taken in order and the first failure stops the plan. For A, B, C with B failing,
// rollback receives only A, C is never tried, and the result carries A beside the error. B is not
// in that list, so acquire must clean up after its own failure.
base::Result<ipv6RouteList> applyIPv6BarrierPlanWith(
    const ipv6RouteList& entries, const std::function<base::Error(defaultRouteV6)>& acquire,
    const std::function<base::Error(const ipv6RouteList&)>& rollback) {
  if (!acquire || !rollback) {
    return base::Result<ipv6RouteList>(ipv6RouteList{},
                                       base::newError("IPv6 barrier operations are incomplete"));
  }
  ipv6RouteList applied;
  for (const auto& entry : entries) {
    base::Error err = acquire(entry);
    if (!err) {
      applied.push_back(entry);
      continue;
    }
    base::Error undoErr = rollback(applied);
    if (undoErr) {
      err = base::join(err, base::errorf("%w: restore partially applied IPv6 barrier: %w",
                                         errTunnelCleanupIncomplete, undoErr));
    }
    return base::Result<ipv6RouteList>(std::move(applied), err);
  }
  return applied;
}

base::Result<ipv6RouteList> applyIPv6BarrierPlanDurablyWith(
    const ipv6RouteList& entries, const teredoDurableAcquire& acquireTeredo,
    const leakBarrierBindings& ops) {
  // Narrower than the applied list: it holds only what this call itself took, so the rollback
  // ignores its argument and restores these.
  ipv6RouteList owned;
  auto acquire = [&](defaultRouteV6 entry) -> base::Error {
    if (isTeredoGate(entry)) {
      if (!acquireTeredo) {
        return base::newError(
            "Teredo barrier cannot be applied without durable ownership promotion");
      }
      auto acquired = acquireTeredo(entry);
      if (!acquired.ok()) return acquired.error();
      // Success with a false value means the gate was not acquired by this call; it counts as
      // applied but is not owned, so a rollback will not open it.
      if (acquired.valueOr(false)) {
        entry.barrierAcquired = true;
        owned.push_back(std::move(entry));
      }
      return base::Error();
    }
    if (!ops.blockIPv6Plain) return base::newError("IPv6 barrier operations are incomplete");
    if (auto err = ops.blockIPv6Plain(entry)) {
      // A route that vanished before its delete already meets the goal, but it was not removed
      // here and must not be put back.
      if (routeAlreadyGone(err)) return base::Error();
      return err;
    }
    owned.push_back(std::move(entry));
    return base::Error();
  };
  auto rollback = [&](const ipv6RouteList&) { return restoreScopedIPv6Defaults(owned, ops); };
  auto result = applyIPv6BarrierPlanWith(entries, acquire, rollback);
  return base::Result<ipv6RouteList>(std::move(owned), result.error());
}

base::Result<ipv6RouteList> applyIPv6BarrierPlan(const ipv6RouteList& entries) {
  // Without a Teredo acquirer, a plan that holds a gate fails at that entry and the routes taken
  // before it are restored.
  return applyIPv6BarrierPlanDurablyWith(entries, nullptr);
}

base::Error restoreScopedIPv6Defaults(const ipv6RouteList& entries,
                                      const leakBarrierBindings& ops) {
  if (entries.empty()) return base::Error();
  if (!ops.restoreIPv6Checked) return base::newError("IPv6 barrier operations are incomplete");
  std::vector<base::Error> errs;
  // Runs backwards, so a list sorted best first gets its best route back last. A failure does not
  // stop the loop; the remaining entries are still tried.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    errs.push_back(ops.restoreIPv6Checked(*it));
  }
  return base::join(errs);
}

base::Error scopedLeakBarrierMutation::apply(const ipv6RouteList& ipv6Plan,
                                             const dnsRecordList& dnsPlan) {
  if (!applyIPv6 || !verifyIPv6 || !applyDNS || !verifyDNS) {
    return base::newError("scoped leak barrier mutation operations are incomplete");
  }
  // Drops the results of an earlier run, so rollback covers this one only. A step that returns an
  // error records nothing here and has to undo itself; a failed verify leaves the recorded lists
  // for rollback.
  appliedIPv6.clear();
  appliedDNS.clear();
  auto ipv6 = applyIPv6(ipv6Plan);
  if (!ipv6.ok()) return ipv6.error();
  if (ipv6.hasValue()) appliedIPv6 = *ipv6;
  // IPv6 is proved blocked before DNS is touched, so a failure here leaves DNS unchanged.
  if (auto err = verifyIPv6()) return err;
  auto dns = applyDNS(dnsPlan);
  if (!dns.ok()) return dns.error();
  if (dns.hasValue()) appliedDNS = *dns;
  return verifyDNS();
}

base::Error scopedLeakBarrierMutation::rollback() {
  if (!restoreDNS || !restoreIPv6) {
    return base::newError("scoped leak barrier rollback operations are incomplete");
  }
  // Emptying the lists first makes a repeated rollback restore nothing twice. DNS goes back before
  // IPv6, the reverse of apply, and IPv6 is tried even if DNS fails.
  dnsRecordList dns = std::exchange(appliedDNS, {});
  ipv6RouteList ipv6 = std::exchange(appliedIPv6, {});
  base::Error dnsErr = dns.empty() ? base::Error() : restoreDNS(dns);
  base::Error ipv6Err = ipv6.empty() ? base::Error() : restoreIPv6(ipv6);
  return base::join(dnsErr, ipv6Err);
}

scopedLeakBarrierMutation newScopedLeakBarrierMutation(std::function<base::Error()> verifyDNS,
                                                       const leakBarrierBindings& ops) {
  scopedLeakBarrierMutation m;
  // The bindings are captured by value, so the mutation may outlive the caller's ops.
  m.applyIPv6 = [ops](const ipv6RouteList& plan) {
    return applyIPv6BarrierPlanDurablyWith(plan, nullptr, ops);
  };
  m.verifyIPv6 = ops.verifyNoIPv6DefaultRoutes;
  m.applyDNS = ops.applyDNSBarrierPlan;
  m.verifyDNS = std::move(verifyDNS);
  m.restoreDNS = ops.restoreOtherDNSChecked;
  m.restoreIPv6 = [ops](const ipv6RouteList& list) { return restoreScopedIPv6Defaults(list, ops); };
  return m;
}

leakState scopedLeakState(const ipv6RouteList& ipv6, const dnsRecordList& dns) {
  leakState s;
  s.gatewaysV6 = ipv6;
  s.ipv6Blocked = !ipv6.empty();
  if (s.ipv6Blocked) s.gatewayV6 = ipv6.front();
  // Merging with an empty list leaves one record for each LUID, the last one given, in LUID order.
  s.dns = mergeScopedTransitionDNS({}, dns);
  return s;
}

// The second list wins: LUIDs 1 and 2 merged with a new record for 2 give the old 1 and the new 2.
dnsRecordList mergeScopedTransitionDNS(const dnsRecordList& first, const dnsRecordList& second) {
  std::map<interfaceLUID, interfaceDNS> byLUID;
  for (const auto& r : first) byLUID[r.luid] = r;
  for (const auto& r : second) byLUID[r.luid] = r;
  dnsRecordList out;
  for (auto& [luid, r] : byLUID) out.push_back(std::move(r));
  return out;
}

// Stricter than the barrier identity for plain routes, as metric and network must match too.
bool sameScopedTransitionIPv6Lease(const defaultRouteV6& a, const defaultRouteV6& b) {
  if (isTeredoGate(a) || isTeredoGate(b)) {
    return isTeredoGate(a) && isTeredoGate(b) && !base::trimSpace(a.interfaceGUID).empty() &&
           sameGUID(a.interfaceGUID, b.interfaceGUID);
  }
  return a.luid == b.luid && a.nextHop == b.nextHop && a.routeMetric == b.routeMetric &&
         sameGUID(a.networkGUID, b.networkGUID) && a.barrierKind == b.barrierKind &&
         sameGUID(a.interfaceGUID, b.interfaceGUID);
}

ipv6RouteList mergeScopedTransitionIPv6Observed(const ipv6RouteList& owned,
                                                const ipv6RouteList& observed) {
  // An owned route gives way only to its interface proving another network
  // (or, for the Teredo gate, another gate); one more gateway on the same
  // network, or one whose network is unknown, leaves it standing, and the
  // same route under another metric keeps the metric it had before.
  auto samePlainRoute = [](const defaultRouteV6& a, const defaultRouteV6& b) {
    return !isTeredoGate(a) && !isTeredoGate(b) && a.luid == b.luid && a.nextHop == b.nextHop &&
           sameGUID(a.networkGUID, b.networkGUID);
  };
  auto same = [&](const defaultRouteV6& a, const defaultRouteV6& b) {
    return sameScopedTransitionIPv6Lease(a, b) || samePlainRoute(a, b);
  };
  auto givesWay = [&](const defaultRouteV6& w) {
    return std::any_of(observed.begin(), observed.end(), [&](const defaultRouteV6& o) {
      // Only an observation on the same interface can displace an owned entry.
      if (o.luid != w.luid || !o.nextHop.isValid()) return false;
      if (isTeredoGate(o)) {
        // A gate already owned displaces nothing; an unknown one displaces whatever was owned on
        // its LUID.
        return std::none_of(owned.begin(), owned.end(),
                            [&](const defaultRouteV6& k) { return same(k, o); });
      }
      return !isTeredoGate(w) && otherProvenNetwork(o.networkGUID, w.networkGUID);
    });
  };
  // Take an owned route over hop A at metric 10. Seeing A again at 50 on the same network keeps
  // the 10, and hop B there is added beside it. If the interface proves another network, the old
  // route is dropped and the observed one takes its place.
  ipv6RouteList out;
  for (const auto& w : owned) {
    if (!givesWay(w)) out.push_back(w);
  }
  for (const auto& o : observed) {
    if (!o.nextHop.isValid()) continue;
    auto it =
        std::find_if(out.begin(), out.end(), [&](const defaultRouteV6& r) { return same(r, o); });
    if (it == out.end()) {
      out.push_back(o);
      continue;
    }
    // The GUID identifies the gate, so its record follows the LUID under which it was last seen.
    if (isTeredoGate(*it)) it->luid = o.luid;
    it->barrierAcquired = it->barrierAcquired || o.barrierAcquired;
  }
  // The order is by LUID first, so the front entry is not necessarily the route with the best
  // metric.
  std::stable_sort(out.begin(), out.end(), leaseLess);
  return out;
}

}  // namespace tessaline
