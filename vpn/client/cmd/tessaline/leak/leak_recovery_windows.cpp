/*
 * Undoes the network changes listed in a leak-state record, then deletes the record.
 * recoverLeakStateWith reads and decodes the file, and fills blank DNS networks in a copy, using
 * the recorded routes as proof. It then restores IPv4, IPv6 and DNS in that order through the
 * functions in leakRecoveryOps. A failed restore does not stop the ones after it, but their joined
 * error ends the call before the delete, so the next recovery starts from the same record. The
 * restores must therefore tolerate being repeated on entries that are already back.
 */
#include "vpn/client/cmd/tessaline/leak/leak_recovery_windows.h"

#include <optional>

#include "base/format.h"
#include "base/strings.h"
#include "vpn/client/cmd/tessaline/common/guid.h"
#include "vpn/client/cmd/tessaline/common/local_files.h"
#include "vpn/client/cmd/tessaline/diag/diagnostic_windows.h"
#include "vpn/client/cmd/tessaline/leak/leak_state_file_windows.h"
#include "vpn/client/cmd/tessaline/leak/leak_state_json.h"
#include "vpn/client/cmd/tessaline/leak/leak_state_trust.h"
#include "vpn/client/cmd/tessaline/netconfig/default_routes_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/leak_network_identity.h"

namespace tessaline {
namespace {

// The agreed network of the routes visited so far.
struct routeNetwork {
  interfaceLUID luid;
  // Unset until a matching route names a network. It keeps that route's spelling, and lower-casing
  // waits until persistedRouteNetworkGUIDForLUID returns.
  std::optional<std::string> agreed;
  // The first error sticks: both visit methods return at once when it is set, so callers can feed
  // in every route and check once at the end.
  base::Error err;

  // Routes of other adapters and slots without a valid next hop say nothing about the network and
  // are passed over. A matching route with a blank network is an error, not a skip, because it
  // leaves the ownership unproven.
  void visit(interfaceLUID routeLUID, const base::ipAddress& nextHop, const std::string& guid) {
    if (err || routeLUID != luid || !nextHop.isValid()) return;
    std::string_view trimmed = base::trimSpace(guid);
    if (trimmed.empty()) {
      err = base::errorf("persisted route for DNS interface %d has no network identity", luid);
    } else if (!agreed) {
      agreed = std::string(trimmed);
    } else if (!sameGUID(*agreed, trimmed)) {
      err = base::errorf(
          "persisted routes for DNS interface %d have ambiguous network identities "
          "%q and %q",
          luid, *agreed, trimmed);
    }
  }
  // A Teredo gate is no evidence for a network and is ignored. An unknown barrier kind fails the
  // whole look-up even when the entry belongs to another adapter, since this test runs before
  // visit compares LUIDs.
  void visitV6(const defaultRouteV6& r) {
    if (err || r.barrierKind == ipv6BarrierKindTeredo) return;
    if (!r.barrierKind.empty()) {
      err = base::errorf("persisted IPv6 route has unsupported barrier kind %q", r.barrierKind);
      return;
    }
    visit(r.luid, r.nextHop, r.networkGUID);
    for (const auto& extra : r.additionalRoutes) visitV6(extra);
  }
};

// Needs two proofs that agree: the network of the recorded routes and the network the adapter is
// on now. The record is written only after both hold, so a failure leaves it blank.
base::Error migrateOne(
    const std::function<base::Result<dnsNetworkObservation>(interfaceLUID)>& currentNetwork,
    const leakState& state, interfaceDNS& record) {
  auto route = persistedRouteNetworkGUIDForLUID(record.luid, state);
  if (!route.ok()) return route.error();
  auto present = currentNetwork(record.luid);
  if (!present.ok()) {
    return base::errorf("identify legacy DNS interface %d during recovery: %w", record.luid,
                        present.error());
  }
  std::string current = present->gone ? "" : present->network;
  if (present->gone || !sameProvenNetwork(*route, current)) {
    return base::errorf(
        "legacy DNS interface %d does not match persisted route network: "
        "route=%q current=%q",
        record.luid, *route, current);
  }
  record.networkGUID = base::toLowerASCII(base::trimSpace(current));
  return base::Error();
}

base::Error restoreIPv6Entries(const leakState& state, const leakRecoveryOps& ops) {
  std::vector<base::Error> errs;
  for (const auto& entry : leakStateIPv6Gateways(state)) {
    // A gate can be recorded before it is taken. Without barrierAcquired the flag on the interface
    // was not ours to clear, so restoring it could change a setting the user had.
    if (entry.barrierKind == ipv6BarrierKindTeredo && !entry.barrierAcquired) {
      diagnosticLogf(
          "Teredo default-route gate recovery skipped; interface_luid=%v "
          "reason=planned_only ownership=not_acquired",
          entry.luid);
      continue;
    }
    errs.push_back(ops.restoreIPv6(entry));
  }
  return base::join(errs);
}

// An adapter that is gone holds no barrier any more: its record is released
// instead of failing every later recovery.
std::vector<interfaceDNS> withoutGoneAdapters(const std::vector<interfaceDNS>& records,
                                              const leakRecoveryOps& ops) {
  std::vector<interfaceDNS> kept;
  for (const auto& record : records) {
    auto present = ops.currentNetwork(record.luid);
    // Only a definite "gone" releases the record. When the look-up itself fails, the record is
    // kept and goes to the DNS restore.
    if (present.ok() && present->gone) {
      diagnosticLogf(
          "DNS recovery skipped; interface_luid=%v reason=interface_removed "
          "ownership=released",
          record.luid);
      continue;
    }
    kept.push_back(record);
  }
  return kept;
}

// Sets absent when there is no file but does not clear it otherwise, so the caller must pass it in
// as false. Decode errors and failed checks share one wrapped message.
base::Result<leakState> readRecord(std::string_view runFolder, bool& absent) {
  auto bytes = readLeakStateFile(runFolder);
  if (!bytes.ok()) return bytes.error();
  if (!bytes->has_value()) {
    absent = true;
    return leakState{};
  }
  auto state = decodeLeakState(**bytes);
  base::Error err = state.ok() ? checkLeakStateTrusted(*state) : state.error();
  if (err) return base::wrap("повреждено состояние аварийного восстановления сети", err);
  return state;
}

}  // namespace

// Visits the lists and the single gateway fields alike; a gateway stored in both places simply
// agrees with itself. For LUID 7 with routes on networks A, A and B, the third visit sets the
// error; with no usable route, agreed stays unset and the call fails too.
base::Result<std::string> persistedRouteNetworkGUIDForLUID(interfaceLUID luid, const leakState& s) {
  routeNetwork net{luid};
  for (const auto& r : s.gatewaysV4) net.visit(r.luid, r.nextHop, r.networkGUID);
  net.visit(s.gatewayV4.luid, s.gatewayV4.nextHop, s.gatewayV4.networkGUID);
  for (const auto& r : s.gatewaysV6) net.visitV6(r);
  net.visitV6(s.gatewayV6);
  if (net.err) return net.err;
  if (!net.agreed) {
    return base::errorf("legacy DNS interface %d has no unambiguous persisted route ownership",
                        luid);
  }
  return base::toLowerASCII(*net.agreed);
}

base::Result<leakState> migrateLegacyDNSOwnershipForRecovery(
    const std::function<base::Result<dnsNetworkObservation>(interfaceLUID)>& currentNetwork,
    const leakState& state) {
  leakState out = state;
  std::vector<base::Error> errs;
  for (auto& record : out.dns) {
    if (!base::trimSpace(record.networkGUID).empty()) continue;
    errs.push_back(migrateOne(currentNetwork, state, record));
  }
  // Value and error travel together, so recoverLeakStateWith can still use the state after logging
  // a failure.
  return base::Result<leakState>(std::move(out), base::join(errs));
}

leakRecoveryOps defaultLeakRecoveryOps() {
  const auto& b = defaultLeakBarrierBindings();
  leakRecoveryOps ops;
  ops.currentNetwork = b.currentDNSNetwork;
  ops.restoreIPv4 = restorePhysicalDefaultRoutesV4;
  ops.restoreIPv6 = b.restoreIPv6ForRecovery;
  ops.restoreDNS = b.restoreDNSForRecovery;
  ops.remove = [](const std::string& path) { return deleteFile(path); };
  return ops;
}

base::Error recoverLeakState(std::string_view runFolder) {
  return recoverLeakStateWith(runFolder, defaultLeakRecoveryOps());
}

base::Error recoverLeakStateWith(std::string_view runFolder, const leakRecoveryOps& ops) {
  // Checked before the file is read: calling an empty std::function throws, which could otherwise
  // happen with half of the restores done.
  if (!ops.currentNetwork || !ops.restoreIPv4 || !ops.restoreIPv6 || !ops.restoreDNS ||
      !ops.remove) {
    return base::newError("leak recovery operations are incomplete");
  }
  bool absent = false;
  auto record = readRecord(runFolder, absent);
  if (!record.ok()) return record.error();
  if (absent) return base::Error();

  auto migrated = migrateLegacyDNSOwnershipForRecovery(ops.currentNetwork, *record);
  if (!migrated.ok()) {
    // An unproven record must not hold back the route restores; its DNS
    // restore releases whatever does not show the barrier servers.
    diagnosticLogf(
        "legacy DNS recovery identity is not proven; continuing with barrier-only "
        "DNS restore; error=%v",
        migrated.error());
  }
  const leakState& state = *migrated;

  std::vector<base::Error> errs;
  // IPv4 has its own flag, while the IPv6 and DNS steps run each time and simply find nothing to
  // do when their lists are empty.
  if (state.ipv4Blocked) errs.push_back(ops.restoreIPv4(leakStateIPv4Gateways(state)));
  errs.push_back(restoreIPv6Entries(state, ops));
  errs.push_back(ops.restoreDNS(withoutGoneAdapters(state.dns, ops)));
  if (base::Error err = base::join(errs)) {
    return base::wrap("не удалось восстановить сетевые параметры предыдущей сессии", err);
  }
  base::Error err = ops.remove(leakStatePath(runFolder));
  // A file that has already disappeared is the wanted end state, so it counts as success.
  if (err && !isNotExist(err)) return err;
  return base::Error();
}

}  // namespace tessaline
