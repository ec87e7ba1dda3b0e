#include "vpn/client/cmd/tessaline/guard/scoped_transition_reconcile_windows.h"

#include <mutex>
#include <utility>

#include "vpn/client/cmd/tessaline/diag/diagnostic_windows.h"
#include "vpn/client/cmd/tessaline/guard/scoped_transition_errors_windows.h"
#include "vpn/client/cmd/tessaline/guard/scoped_transition_resecure_windows.h"
#include "vpn/client/cmd/tessaline/leak/dns_barrier_restore_windows.h"
#include "vpn/client/cmd/tessaline/leak/ipv6_default_capture_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/resolver_flush_windows.h"

namespace tessaline {
namespace {

std::mutex bindingMu;
scopedTransitionReplacementBinding& binding() {
  static scopedTransitionReplacementBinding b;
  return b;
}

scopedTransitionReplacementBinding currentBinding() {
  std::lock_guard lock(bindingMu);
  return binding();
}

// The texts of one of the two callers.
struct lookTexts {
  const char* moved;
  const char* ipv6;
  const char* invalidated;
};
constexpr lookTexts reconcileTexts{
    "%w: physical lease changed while DNS protection was being refreshed",
    "%w: IPv6 default route appeared while leak protection was being refreshed",
    "%w: physical lease invalidated while leak protection was being refreshed"};
constexpr lookTexts replaceTexts{"%w: physical lease changed during policy replacement",
                                 "%w: IPv6 default route appeared during policy replacement",
                                 "%w: physical lease invalidated during policy replacement"};

// A fresh capture must still show the target network with nothing exposed.
base::Result<scopedTransitionPhysicalLease> lookAtTarget(
    const scopedTransitionReconcileOps& ops, const dnsRecordList& owned,
    const std::set<interfaceLUID>& excluded, const scopedTransitionPhysicalLease& target,
    const lookTexts& texts) {
  const base::Error& changed = errScopedTransitionPhysicalNetworkChanged;
  auto seen = ops.capture(owned, excluded);
  if (!seen) return seen.error();
  if (!sameScopedTransitionPhysicalLease(seen->lease, target) || seen->exposed)
    return base::errorf(texts.moved, changed);
  auto others = ops.otherDNSExposed(excluded, owned);
  if (!others) return others.error();
  if (*others) return base::errorf(texts.moved, changed);
  auto v6 = ops.ipv6DefaultPresent();
  if (!v6) return v6.error();
  if (*v6) return base::errorf(texts.ipv6, changed);
  return std::move(seen->lease);
}

// Notes the generation, looks, and commits under mu only when no invalidation
// came in between. The guard's own changes raise notifications too, so a
// moved generation is looked at again a few times before giving up.
using lookFn = std::function<base::Result<scopedTransitionPhysicalLease>()>;
using commitFn = std::function<base::Error(const scopedTransitionPhysicalLease&)>;
base::Error lookAndCommit(scopedTransitionGuard& g, const lookFn& look, const commitFn& commit,
                          const lookTexts& texts) {
  for (int attempt = 0;; ++attempt) {
    uint64_t before = 0;
    {
      std::lock_guard lock(g.mu);
      before = g.generation;
    }
    auto lease = look();
    if (!lease) return lease.error();
    {
      std::lock_guard lock(g.mu);
      if (!g.active) return errScopedTransitionGuardInactive;
      if (g.generation == before) {
        if (g.policyErr) return g.policyErr;
        return commit(*lease);
      }
    }
    if (attempt == scopedTransitionGenerationRechecks)
      return base::errorf(texts.invalidated, errScopedTransitionPhysicalNetworkChanged);
  }
}

}  // namespace

void bindScopedTransitionReplacement(scopedTransitionReplacementBinding b) {
  std::lock_guard lock(bindingMu);
  binding() = std::move(b);
}

scopedTransitionReconcileOps defaultScopedTransitionReconcileOps() {
  scopedTransitionReconcileOps ops;
  ops.resecure = securePhysicalDNS;
  ops.capture = captureScopedTransitionPhysicalLease;
  ops.otherDNSExposed = otherDNSExposed;
  ops.ipv6DefaultPresent = []() -> base::Result<bool> {
    auto found = getDefaultRouteV6();
    if (!found) return found.error();
    return found->found;
  };
  ops.routerRequest =
      [](const workerConfig& cfg) -> base::Result<scopedTransitionReplacementRequest> {
    auto b = currentBinding();
    if (!b.routerRequest)
      return base::newError("scoped transition router operations are incomplete");
    return b.routerRequest(cfg);
  };
  ops.startRouter = [](int port, const scopedTransitionReplacementRequest& req,
                       const scopedTransitionPhysicalLease& lease,
                       const scopedTransitionLUIDFound& found) {
    auto b = currentBinding();
    if (!b.startRouter)
      return scopedTransitionRouterStart{
          nullptr, interfaceLUID(),
          base::newError("scoped transition router operations are incomplete")};
    return b.startRouter(port, req, lease, found);
  };
  ops.probe = probeScopedTransitionPolicyIntegrity;
  ops.release = [](const scopedTransitionGuardPtr& guard, const closablePtr& router,
                   interfaceLUID luid) {
    return releaseScopedTransitionPolicyWith(guard.get(), router, luid, std::chrono::seconds(1),
                                             releaseScopedTransitionPolicyWithState);
  };
  ops.flush = [](const std::string& reason) { flushWindowsDNSResolverCacheBestEffort(reason); };
  return ops;
}

base::Error reconcilePhysicalLease(const scopedTransitionGuardPtr& guard, const workerConfig& cfg,
                                   const scopedTransitionPhysicalLeaseObservation& observed) {
  return reconcilePhysicalLeaseWith(guard, cfg, observed, defaultScopedTransitionReconcileOps());
}

base::Error reconcilePhysicalLeaseWith(const scopedTransitionGuardPtr& guard,
                                       const workerConfig& cfg,
                                       const scopedTransitionPhysicalLeaseObservation& observed,
                                       const scopedTransitionReconcileOps& ops) {
  if (!guard) return errScopedTransitionGuardInactive;
  scopedTransitionRelayPtr relay;
  {
    std::lock_guard lock(guard->mu);
    if (!guard->active) return errScopedTransitionGuardInactive;
    relay = guard->relay;
  }
  if (base::Error err = verifyPolicyIntegrity(guard.get()))
    return invalidatePolicyIntegrity(guard.get(), "physical-lease-reconcile", err);
  if (!relay || !relay->isDetached())
    return base::newError(
        "scoped transition physical lease cannot be reconciled while a candidate lease is "
        "attached");
  if (observed.state == scopedTransitionLeaseChanged)
    return replacePhysicalLeaseWith(guard, cfg, observed.lease, ops);

  auto owned = ops.resecure(guard, excludedPolicyLUIDs(*guard));
  if (!owned) return owned.error();
  scopedTransitionPhysicalLease adopted;
  uint64_t generation = 0;
  base::Error err = lookAndCommit(
      *guard,
      [&] {
        return lookAtTarget(ops, *owned, excludedPolicyLUIDs(*guard), observed.lease,
                            reconcileTexts);
      },
      [&](const scopedTransitionPhysicalLease& lease) {
        guard->physicalLease = lease;
        guard->invalidated = false;
        adopted = lease;
        generation = guard->generation;
        return base::Error();
      },
      reconcileTexts);
  if (err) return err;
  diagnosticLogf(
      "scoped transition physical lease revalidated; generation=%d physical_luid=%v "
      "physical_interface=%q physical_gateway=%s physical_dns=%q",
      generation, adopted.route.luid, adopted.interfaceName, adopted.route.nextHop.String(),
      scopedTransitionDNSText(adopted.dns));
  return {};
}

namespace {

// The replacement's adapter counts as the guard's own from the moment its
// LUID is known until it is the current policy, retired or released.
void setReplacementLUID(scopedTransitionGuard& g, interfaceLUID luid) {
  std::lock_guard lock(g.mu);
  g.replacementLUID = luid;
}

// Before the commit: the new policy goes again, or stays the guard's to
// clean up at its close when its removal is not proven.
base::Error dropNewPolicy(const scopedTransitionGuardPtr& guard,
                          const scopedTransitionReconcileOps& ops, const closablePtr& router,
                          interfaceLUID luid, const base::Error& failure) {
  releaseOutcome rel = ops.release(guard, router, luid);
  if (rel.released) {
    setReplacementLUID(*guard, interfaceLUID());
    return failure;
  }
  retainScopedTransitionPolicy(guard.get(), router, luid);
  setReplacementLUID(*guard, interfaceLUID());
  return base::join(failure, base::errorf("%w: replacement policy cleanup: %w",
                                          errTunnelCleanupIncomplete, rel.err));
}

base::Error startFailed(const scopedTransitionGuardPtr& guard,
                        const scopedTransitionReconcileOps& ops,
                        const scopedTransitionRouterStart& start) {
  auto releaseFn = [&](const closablePtr& router, interfaceLUID luid) {
    return ops.release(guard, router, luid);
  };
  retainOutcome d =
      resolveScopedTransitionPartialSetupFailure(start.err, start.router, start.luid, releaseFn);
  if (d.retained) {
    retainScopedTransitionPolicy(guard.get(), start.router, start.luid);
    diagnosticLogf(
        "scoped transition replacement retained unverified partial policy for final guard "
        "cleanup; interface_luid=%d error=%v",
        start.luid, d.err);
  }
  setReplacementLUID(*guard, interfaceLUID());
  return d.err;
}

}  // namespace

base::Error replacePhysicalLeaseWith(const scopedTransitionGuardPtr& guard, const workerConfig& cfg,
                                     const scopedTransitionPhysicalLease& observed,
                                     const scopedTransitionReconcileOps& ops) {
  if (!guard) return errScopedTransitionGuardInactive;
  auto req = ops.routerRequest(cfg);
  if (!req) return req.error();
  {
    std::lock_guard lock(guard->mu);
    if (req->policyKey != guard->policyKey)
      return base::newError(
          "replacement routing/DNS policy differs from the active transition guard");
  }
  auto owned = ops.resecure(guard, excludedPolicyLUIDs(*guard));
  if (!owned) return owned.error();

  std::lock_guard barrier(guard->barrierMu);
  int proxyPort = 0;
  {
    std::lock_guard lock(guard->mu);
    if (!guard->active) return errScopedTransitionGuardInactive;
    proxyPort = guard->proxyPort;
    req->ownLUIDs = guardPolicyLUIDsLocked(*guard);
  }
  scopedTransitionRouterStart start = ops.startRouter(
      proxyPort, *req, observed, [&](interfaceLUID luid) { setReplacementLUID(*guard, luid); });
  if (start.err) return startFailed(guard, ops, start);
  setReplacementLUID(*guard, start.luid);

  scopedTransitionPolicyExpectation want = scopedTransitionPolicyExpectationFor(start.luid);
  scopedTransitionPolicyProbe probe;
  {
    std::lock_guard lock(guard->mu);
    probe = guard->policyProbe;
    // The old policy still holds the machine: both stand on one side.
    for (interfaceLUID own : guardPolicyLUIDsLocked(*guard))
      if (own != start.luid) want.ownLUIDs.push_back(own);
  }
  if (base::Error err = ops.probe(want, probe))
    return dropNewPolicy(guard, ops, start.router, start.luid, err);

  closablePtr oldRouter;
  interfaceLUID oldLUID;
  scopedTransitionPhysicalLease adopted;
  uint64_t generation = 0;
  base::Error err = lookAndCommit(
      *guard,
      [&] {
        return lookAtTarget(ops, *owned, excludedPolicyLUIDs(*guard, {start.luid}), observed,
                            replaceTexts);
      },
      [&](const scopedTransitionPhysicalLease& lease) {
        oldRouter = std::exchange(guard->router, start.router);
        oldLUID = std::exchange(guard->luid, start.luid);
        guard->policyExpected = scopedTransitionPolicyExpectationFor(start.luid);
        guard->physicalLease = lease;
        guard->invalidated = false;
        // The old adapter stays the guard's own until its release is proven.
        guard->replacementLUID = oldLUID;
        adopted = lease;
        generation = guard->generation;
        return base::Error();
      },
      replaceTexts);
  if (err) return dropNewPolicy(guard, ops, start.router, start.luid, err);

  releaseOutcome rel = ops.release(guard, oldRouter, oldLUID);
  if (!rel.released) {
    std::lock_guard lock(guard->mu);
    guard->retired.push_back(scopedTransitionPolicy{oldRouter, oldLUID});
    guard->invalidated = true;
    guard->replacementLUID = interfaceLUID();
    return base::errorf("%w: old scoped policy cleanup: %w", errTunnelCleanupIncomplete, rel.err);
  }
  setReplacementLUID(*guard, interfaceLUID());
  ops.flush("scoped-transition-physical-lease-replaced");
  diagnosticLogf(
      "scoped transition physical lease replaced; generation=%d policy_luid=%v physical_luid=%v "
      "physical_interface=%q physical_gateway=%s physical_dns=%q behavior=overlap_fail_closed",
      generation, start.luid, adopted.route.luid, adopted.interfaceName,
      adopted.route.nextHop.String(), scopedTransitionDNSText(adopted.dns));
  return {};
}

}  // namespace tessaline
