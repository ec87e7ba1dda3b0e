/*
 * Brings newly exposed IPv6 default routes and adapter DNS settings back under the barriers of a
 * guard that runs or is closing. securePhysicalDNSWith holds barrierMu for the whole run, copies
 * what the guard owns, and repeats resecurePass until a look finds nothing to change or the pass
 * limit is reached. A pass works out the leak-state record before and after its change, has the
 * write-ahead helper apply it, and then moves the new ownership into the guard. The guard's own mu
 * is held just for short copies in and out, while barrierMu keeps the run together. The close
 * reads the same ownership through scopedLeakOwnershipForClose.
 */
#include "vpn/client/cmd/tessaline/guard/scoped_transition_resecure_windows.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "vpn/client/cmd/tessaline/guard/scoped_transition_errors_windows.h"
#include "vpn/client/cmd/tessaline/guard/scoped_transition_loss_windows.h"
#include "vpn/client/cmd/tessaline/leak/dns_barrier_windows.h"
#include "vpn/client/cmd/tessaline/leak/interface_dns_registry_windows.h"
#include "vpn/client/cmd/tessaline/leak/ipv6_default_capture_windows.h"
#include "vpn/client/cmd/tessaline/leak/ipv6_default_owners_windows.h"
#include "vpn/client/cmd/tessaline/leak/leak_state_file_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/netconfig_windows.h"

namespace tessaline {

scopedTransitionResecureOps defaultScopedTransitionResecureOps() {
  scopedTransitionResecureOps ops;
  ops.captureIPv6 = [] { return getDefaultRoutesV6Except(interfaceLUID()); };
  ops.planDNS = planOtherDNSExceptWithServers;
  ops.verifyDNS = verifyOtherDNSBarrier;
  // The gate operations are built once and kept inside the closure, so each acquire made through
  // this set uses the same ones.
  ops.acquireTeredo = [gate = defaultTeredoDefaultRouteGateOps()](
                          const teredoBarrierDurabilityOps& durability,
                          const defaultRouteV6& entry) {
    return acquireTeredoDefaultRouteDurablyWith(gate, durability, entry);
  };
  ops.barriers = defaultLeakBarrierBindings();
  return ops;
}

std::set<interfaceLUID> excludedPolicyLUIDs(scopedTransitionGuard& guard,
                                            const std::vector<interfaceLUID>& extra) {
  std::set<interfaceLUID> out;
  {
    std::lock_guard lock(guard.mu);
    for (interfaceLUID l : guardPolicyLUIDsLocked(guard)) out.insert(l);
  }
  for (interfaceLUID l : extra) out.insert(l);
  // Erased after both sources are joined, so an empty LUID from either is dropped: policy adapters
  // {0, 7} with extra {7, 9} give {7, 9}.
  out.erase(interfaceLUID());
  return out;
}

namespace {

// Checked before any work, because calling an empty std::function throws, and that could otherwise
// happen in the middle of a recorded change.
bool complete(const scopedTransitionResecureOps& ops) {
  const leakBarrierBindings& b = ops.barriers;
  return ops.captureIPv6 && ops.planDNS && ops.verifyDNS && ops.acquireTeredo && b.blockIPv6Plain &&
         b.verifyNoIPv6DefaultRoutes && b.applyDNSBarrierPlan && b.restoreOtherDNSChecked &&
         b.restoreIPv6Checked;
}

// A working copy of the guard's ownership. Each successful pass updates ipv6, dns and removedV6
// here, so the next pass starts from the record the last one wrote; the IPv4 lists stay as they
// were copied.
struct ownedBarriers {
  ipv6RouteList ipv6;
  dnsRecordList dns;
  std::string dir;
  std::vector<defaultRoute> ipv4;  // kept in every record written
  ipv6RouteList removedV6;
  std::vector<defaultRoute> removedV4;
};

// What the guard owns, or nothing when it neither runs nor holds the
// machine closed. A re-secure that waited out a finished close must not
// put back barriers the close has just restored.
std::optional<ownedBarriers> ownedSnapshot(scopedTransitionGuard& g) {
  std::lock_guard lock(g.mu);
  // A guard that is closing but no longer active still gets through, since it may be holding the
  // machine closed.
  if (g.closed || (!g.active && !g.closing)) return std::nullopt;
  return ownedBarriers{g.ipv6Gateways, g.blockedDNS, g.dir,
                       g.ipv4Gateways, g.removedV6,  g.removedV4};
}

struct passOutcome {
  bool done = false;  // nothing was exposed
  base::Error err;
};

// One look and, when something is exposed, one write-ahead change.
passOutcome resecurePass(const scopedTransitionGuardPtr& guard,
                         const std::set<interfaceLUID>& excluded, ownedBarriers& owned,
                         const scopedTransitionResecureOps& ops) {
  auto observed = ops.captureIPv6();
  if (!observed) return {false, observed.error()};
  auto plan = ops.planDNS(excluded, failClosedDNSEndpoints(), owned.dns);
  if (!plan) return {false, plan.error()};
  // Done is reported just by a look that finds both lists empty, so a pass that changed something
  // needs a later pass to confirm it.
  if (observed->empty() && plan->empty()) return {true, {}};

  // Another router on a network the guard holds is deleted like the
  // user's, but only named as removed: the user never had it.
  const ipv6DefaultOwnership nextV6 =
      takeObservedIPv6Defaults({owned.ipv6, owned.removedV6}, *observed);
  const ipv6RouteList& ipv6Next = nextV6.held;
  const ipv6RouteList& removedNext = nextV6.removed;
  const dnsRecordList dnsNext = mergeScopedTransitionDNS(owned.dns, *plan);
  const leakState before =
      scopedLeakStateWithIPv4(owned.ipv6, owned.dns, owned.ipv4, owned.removedV6, owned.removedV4);
  // Shared with the durability factory, which works on this record while Teredo gates are closed;
  // `after` is a separate copy taken before apply runs.
  auto target = std::make_shared<leakState>(
      scopedLeakStateWithIPv4(ipv6Next, dnsNext, owned.ipv4, removedNext, owned.removedV4));
  const leakState after = *target;

  teredoDurabilityFactory durability = teredoRunFolderDurability(target, owned.dir);
  scopedLeakBarrierMutation m =
      newScopedLeakBarrierMutation([&] { return ops.verifyDNS(excluded, dnsNext); }, ops.barriers);
  // Replaces the default IPv6 step so that each Teredo gate is acquired with durability operations
  // made for that very entry. The lambdas refer to locals of this pass, so m must not outlive it.
  m.applyIPv6 = [&](const ipv6RouteList& routes) {
    teredoDurableAcquire acquire = [&](const defaultRouteV6& entry) {
      return ops.acquireTeredo(durability(entry), entry);
    };
    return applyIPv6BarrierPlanDurablyWith(routes, acquire, ops.barriers);
  };
  ipv6RouteList ipv6Owned = ipv6Next;
  auto apply = [&]() -> base::Error {
    // The change covers what was just observed and planned, while the record and the DNS
    // verification cover the merged set, including what earlier passes took.
    base::Error err = m.apply(*observed, *plan);
    // Afresh from the record, so a Teredo gate carries its promotion's flag.
    ipv6Owned = leakStateIPv6Gateways(*target);
    return err;
  };
  auto rollback = [&] { return m.rollback(); };
  base::Error err = applyScopedLeakRefreshWriteAhead(guard, owned.dir, before, ipv6Next, apply,
                                                     rollback, after, dnsNext);
  // Any other error leaves the guard's ownership untouched. An incomplete clean-up goes on, so
  // that the close knows of changes that may still be in place, and is returned afterwards.
  if (err && !base::is(err, errTunnelCleanupIncomplete)) return {false, err};
  // The write-ahead helper has already adopted ipv6Next; this second call replaces it with the
  // list read back from the record.
  adoptScopedLeakMutationOwnership(guard, ipv6Owned, dnsNext, err);
  {
    std::lock_guard lock(guard->mu);
    guard->removedV6 = removedNext;
  }
  if (err) return {false, err};
  owned.ipv6 = std::move(ipv6Owned);
  owned.dns = dnsNext;
  owned.removedV6 = removedNext;
  // No error but not done, which tells the caller to look again.
  return {false, {}};
}

}  // namespace

base::Result<dnsRecordList> securePhysicalDNS(const scopedTransitionGuardPtr& guard,
                                              const std::set<interfaceLUID>& excluded) {
  return securePhysicalDNSWith(guard, excluded, defaultScopedTransitionResecureOps());
}

base::Result<dnsRecordList> securePhysicalDNSWith(const scopedTransitionGuardPtr& guard,
                                                  const std::set<interfaceLUID>& excluded,
                                                  const scopedTransitionResecureOps& ops) {
  if (!guard) return errScopedTransitionGuardInactive;
  if (!complete(ops))
    return base::newError("scoped transition re-secure operations are incomplete");
  std::lock_guard barrier(guard->barrierMu);
  // Copied once barrierMu is won; ownership read before the wait could be out of date by now.
  auto owned = ownedSnapshot(*guard);
  if (!owned) return errScopedTransitionGuardInactive;
  // A clean machine returns in pass 0, and a single change needs at least pass 1 to confirm it.
  // With a limit of 32, a change made in pass 31 gets no further look, so the run ends in the
  // error below.
  for (int pass = 0; pass < scopedTransitionResecurePasses; ++pass) {
    passOutcome out = resecurePass(guard, excluded, *owned, ops);
    if (out.err) return out.err;
    if (out.done) return owned->dns;
  }
  return base::errorf(
      "IPv6 default route kept reappearing after %d fail-closed write-ahead removals",
      scopedTransitionResecurePasses);
}

base::Error applyScopedLeakRefreshWriteAhead(const scopedTransitionGuardPtr& guard,
                                             std::string_view runFolder, const leakState& before,
                                             const ipv6RouteList& ipv6Ownership,
                                             const std::function<base::Error()>& apply,
                                             const std::function<base::Error()>& rollback,
                                             const leakState& after,
                                             const dnsRecordList& dnsOwnership) {
  base::Error err =
      applyScopedLeakMutationWriteAhead(runFolder, true, before, apply, rollback, after);
  // Called whatever the outcome, since the adoption itself ignores errors that mean nothing was
  // kept.
  adoptScopedLeakMutationOwnership(guard, ipv6Ownership, dnsOwnership, err);
  return err;
}

void adoptScopedLeakMutationOwnership(const scopedTransitionGuardPtr& guard,
                                      const ipv6RouteList& ipv6, const dnsRecordList& dns,
                                      const base::Error& err) {
  if (!guard) return;
  if (err && !base::is(err, errTunnelCleanupIncomplete)) return;
  dnsRecordList sorted = mergeScopedTransitionDNS({}, dns);
  std::lock_guard lock(guard->mu);
  guard->blockedDNS = std::move(sorted);
  guard->ipv6Gateways = ipv6;
  guard->ipv6Blocked = !ipv6.empty();
  // When the list is empty the earlier gateway is left in place.
  if (!ipv6.empty()) guard->origGatewayV6 = ipv6.front();
}

scopedLeakOwnership scopedLeakOwnershipForClose(const scopedTransitionGuardPtr& guard) {
  if (!guard) return {};
  std::lock_guard lock(guard->mu);
  scopedLeakOwnership out;
  out.ipv6 = guard->ipv6Gateways;
  // Falls back to the single saved gateway when the flag is set without a list. The adoption above
  // does not produce that state, because it sets the flag from the list.
  if (out.ipv6.empty() && guard->ipv6Blocked) out.ipv6 = {guard->origGatewayV6};
  out.dns = mergeScopedTransitionDNS({}, guard->blockedDNS);
  return out;
}

}  // namespace tessaline
