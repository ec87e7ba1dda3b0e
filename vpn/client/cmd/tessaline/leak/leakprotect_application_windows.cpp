/*
 * Sets the first IPv6 and DNS barrier of a start and takes it back when the start fails. Both
 * enable paths run setFirstBarrier, which captures the IPv6 defaults, plans the DNS change and
 * applies both as one write-ahead mutation; they differ in the shape of the result, a list of
 * routes or one folded snapshot. That result must reach the matching rollback, which restores DNS
 * and IPv6 and lets finishRollback decide about the record. The operations come in as a table of
 * functions, checked for gaps before use.
 */
#include "vpn/client/cmd/tessaline/leak/leakprotect_application_windows.h"

#include <memory>
#include <optional>

#include "vpn/client/cmd/tessaline/leak/dns_barrier_windows.h"
#include "vpn/client/cmd/tessaline/leak/ipv6_default_capture_windows.h"
#include "vpn/client/cmd/tessaline/leak/leak_state_file_windows.h"

namespace tessaline {
namespace {

const char* const kIncomplete = "application leak protection operations are incomplete";

// Covers each function the barrier calls directly and those its rollback needs. Calling an empty
// std::function throws, and in the middle of the mutation that would leave the network half
// changed.
bool complete(const applicationLeakProtectionOps& ops) {
  const leakBarrierBindings& b = ops.barriers;
  return ops.captureIPv6 && ops.planDNS && ops.verifyDNS && ops.acquireTeredo && b.blockIPv6Plain &&
         b.verifyNoIPv6DefaultRoutes && b.applyDNSBarrierPlan && b.restoreOtherDNSChecked &&
         b.restoreIPv6Checked;
}

// Both twins: capture, plan, and one create-only write-ahead mutation whose
// Teredo promotions rewrite the held target record.
base::Result<scopedTransitionLeakProtection> setFirstBarrier(
    std::string_view runFolder, const std::set<interfaceLUID>& excluded,
    const std::vector<base::ipAddress>& barrierServers, const applicationLeakProtectionOps& ops) {
  if (!complete(ops)) return base::newError(kIncomplete);
  // Capture and plan come before the mutation, so an error in either returns with no record
  // written and no rollback run.
  auto captured = ops.captureIPv6();
  if (!captured.ok()) return captured.error();
  auto planned = ops.planDNS(excluded, barrierServers);
  if (!planned.ok()) return planned.error();

  // Shared because the durability factory updates this record while apply runs, and apply reads
  // the result back from it.
  auto target = std::make_shared<leakState>(scopedLeakState(*captured, *planned));
  // A copy taken before any promotion. It is the state handed to the write-ahead step and the one
  // that decides ownsRecord, so later changes to target do not reach it.
  const leakState after = *target;
  teredoDurabilityFactory durability = teredoRunFolderDurability(target, std::string(runFolder));
  // This lambda and those below refer to locals and parameters of this function, so the mutation
  // must not outlive the call.
  scopedLeakBarrierMutation m =
      newScopedLeakBarrierMutation([&] { return ops.verifyDNS(excluded, *planned); }, ops.barriers);
  // Puts a durable variant in place of the mutation's IPv6 step: each Teredo entry gets durability
  // operations made for that very entry, and acquireTeredo receives both.
  m.applyIPv6 = [&](const ipv6RouteList& plan) {
    teredoDurableAcquire acquire = [&](const defaultRouteV6& entry) {
      return ops.acquireTeredo(durability(entry), entry);
    };
    return applyIPv6BarrierPlanDurablyWith(plan, acquire, ops.barriers);
  };

  // Stays empty until m.apply has succeeded; it is the list the caller later hands to the
  // rollback.
  ipv6RouteList owned;
  auto apply = [&]() -> base::Error {
    if (auto err = m.apply(*captured, *planned)) return err;
    // Afresh from the record, so the Teredo promotions' flags come along.
    owned = leakStateIPv6Gateways(*target);
    return base::Error();
  };
  auto rollback = [&] { return m.rollback(); };
  // The false selects the create-only write: a leak-state file that already exists makes this fail
  // and is not overwritten.
  if (auto err = applyScopedLeakMutationWriteAhead(runFolder, false, std::nullopt, apply, rollback,
                                                   after)) {
    return err;
  }
  // An empty state writes no file, so ownsRecord is then false and a rollback leaves any file it
  // finds alone.
  return scopedTransitionLeakProtection{std::move(owned), *planned, !isEmptyLeakState(after)};
}

// Shared end of both rollbacks. If either restore failed, the record stays, because it still
// describes what has to be put back, and both errors are reported together.
base::Error finishRollback(std::string_view runFolder, const base::Error& dnsErr,
                           const base::Error& ipv6Err, bool ownsRecord) {
  if (dnsErr || ipv6Err) return base::join(dnsErr, ipv6Err);
  // A record this barrier did not write belongs to someone else.
  if (!ownsRecord) return base::Error();
  return clearLeakStateChecked(runFolder);
}

}  // namespace

applicationLeakProtectionOps defaultApplicationLeakProtectionOps() {
  applicationLeakProtectionOps ops;
  ops.captureIPv6 = [] { return getDefaultRoutesV6Except(interfaceLUID()); };
  ops.planDNS = [](const std::set<interfaceLUID>& excluded,
                   const std::vector<base::ipAddress>& servers) {
    return planOtherDNSExceptWithServers(excluded, servers, {});
  };
  ops.verifyDNS = verifyOtherDNSBarrier;
  // The gate operations are built once and stored inside the lambda, so they live as long as this
  // table or a copy of it.
  ops.acquireTeredo = [gate = defaultTeredoDefaultRouteGateOps()](
                          const teredoBarrierDurabilityOps& durability,
                          const defaultRouteV6& entry) {
    return acquireTeredoDefaultRouteDurablyWith(gate, durability, entry);
  };
  ops.barriers = defaultLeakBarrierBindings();
  return ops;
}

base::Result<scopedTransitionLeakProtection> enableScopedTransitionLeakProtectionWriteAhead(
    std::string_view runFolder, const std::set<interfaceLUID>& excluded,
    const std::vector<base::ipAddress>& barrierServers) {
  return enableScopedTransitionLeakProtectionWriteAheadWith(runFolder, excluded, barrierServers,
                                                            defaultApplicationLeakProtectionOps());
}

base::Result<scopedTransitionLeakProtection> enableScopedTransitionLeakProtectionWriteAheadWith(
    std::string_view runFolder, const std::set<interfaceLUID>& excluded,
    const std::vector<base::ipAddress>& barrierServers, const applicationLeakProtectionOps& ops) {
  return setFirstBarrier(runFolder, excluded, barrierServers, ops);
}

base::Result<applicationLeakProtection> enableApplicationLeakProtectionExceptWithDNSBarrier(
    const std::set<interfaceLUID>& excluded, std::string_view runFolder,
    const std::vector<base::ipAddress>& barrierServers, const applicationIPv6Policy& policy) {
  return enableApplicationLeakProtectionExceptWithDNSBarrierWith(
      excluded, runFolder, barrierServers, policy, defaultApplicationLeakProtectionOps());
}

base::Result<applicationLeakProtection> enableApplicationLeakProtectionExceptWithDNSBarrierWith(
    const std::set<interfaceLUID>& excluded, std::string_view runFolder,
    const std::vector<base::ipAddress>& barrierServers, const applicationIPv6Policy& policy,
    const applicationLeakProtectionOps& ops) {
  // Refused before anything is captured or written, so the caller has nothing to undo.
  if (!policy.blockPhysicalDefaultRoutes) {
    return base::newError("application IPv6 policy is unsafe: physical defaults are not blocked");
  }
  auto first = setFirstBarrier(runFolder, excluded, barrierServers, ops);
  if (!first.ok()) return first.error();
  applicationLeakProtection out;
  // Folds the owned routes into one entry with the others attached, the form restoreIPv6Checked
  // takes in the rollback.
  out.ipv6Snapshot = completeDefaultRouteV6Snapshot(first->ipv6).route;
  // Taken from the list, not from the snapshot: with no owned route there is nothing to restore,
  // and the rollback skips IPv6.
  out.ipv6Blocked = !first->ipv6.empty();
  out.dns = std::move(first->dns);
  out.ownsRecord = first->ownsRecord;
  return out;
}

base::Error rollbackScopedTransitionLeakProtection(std::string_view runFolder,
                                                   const scopedTransitionLeakProtection& owned) {
  return rollbackScopedTransitionLeakProtectionWith(runFolder, owned, defaultLeakBarrierBindings());
}

base::Error rollbackScopedTransitionLeakProtectionWith(std::string_view runFolder,
                                                       const scopedTransitionLeakProtection& owned,
                                                       const leakBarrierBindings& ops) {
  // Both functions are required before the first restore, so a gap in the table cannot stop the
  // rollback halfway.
  if (!ops.restoreOtherDNSChecked || !ops.restoreIPv6Checked) return base::newError(kIncomplete);
  base::Error dnsErr = ops.restoreOtherDNSChecked(owned.dns);
  // Runs even when the DNS restore failed. The routes are still a list here, so they go through
  // the list form of the restore, not straight to restoreIPv6Checked.
  base::Error ipv6Err = restoreScopedIPv6Defaults(owned.ipv6, ops);
  return finishRollback(runFolder, dnsErr, ipv6Err, owned.ownsRecord);
}

base::Error rollbackApplicationLeakProtection(std::string_view runFolder,
                                              const applicationLeakProtection& owned) {
  return rollbackApplicationLeakProtectionWith(runFolder, owned, defaultLeakBarrierBindings());
}

base::Error rollbackApplicationLeakProtectionWith(std::string_view runFolder,
                                                  const applicationLeakProtection& owned,
                                                  const leakBarrierBindings& ops) {
  if (!ops.restoreOtherDNSChecked || !ops.restoreIPv6Checked) return base::newError(kIncomplete);
  base::Error dnsErr = ops.restoreOtherDNSChecked(owned.dns);
  // With nothing blocked the snapshot is not used and IPv6 counts as restored, so the DNS result
  // alone decides whether the record may go.
  base::Error ipv6Err =
      owned.ipv6Blocked ? ops.restoreIPv6Checked(owned.ipv6Snapshot) : base::Error();
  return finishRollback(runFolder, dnsErr, ipv6Err, owned.ownsRecord);
}

}  // namespace tessaline
