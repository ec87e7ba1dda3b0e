/*
 * Takes away the physical IPv4 default routes under a write-ahead record. The shorter entry binds
 * capture, delete and restore to the real routing functions, and the With variant runs them: it
 * captures the gateways, builds the records for before and after, and hands both to
 * applyScopedLeakMutationWriteAhead together with the change and its undo. Change and undo share
 * one list of deleted routes.
 */
#include "vpn/client/cmd/tessaline/leak/application_kill_switch_windows.h"

#include <optional>

#include "vpn/client/cmd/tessaline/leak/ipv6_default_capture_windows.h"
#include "vpn/client/cmd/tessaline/leak/leak_mutation_windows.h"
#include "vpn/client/cmd/tessaline/leak/leak_state_file_windows.h"
#include "vpn/client/cmd/tessaline/leak/leakprotect_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/default_routes_windows.h"

namespace tessaline {

base::Result<std::vector<defaultRoute>> enableApplicationIPv4KillSwitchWriteAheadWith(
    const std::string& runFolder, const defaultRoute& origV4, const defaultRouteV6& ipv6Snapshot,
    bool ipv6Blocked, const std::vector<interfaceDNS>& dns,
    const applicationIPv4KillSwitchOps& ops) {
  using routes = std::vector<defaultRoute>;
  // Checked before anything is touched, so a missing restore cannot surface once routes are gone.
  if (!ops.capture || !ops.apply || !ops.restore)
    return base::newError("application IPv4 Kill Switch operations are incomplete");
  auto captured = ops.capture();
  if (!captured) return captured.error();
  if (captured->empty())
    return base::newError("не найден физический IPv4-маршрут для включения Kill Switch");
  const routes gateways = std::move(*captured);

  const ipv6RouteList ipv6 = ipv6Blocked ? flattenDefaultRoutesV6({ipv6Snapshot}) : ipv6RouteList{};
  // Both records carry the same IPv6 routes and DNS; only the IPv4 flag and gateways differ.
  const leakState before = nativeLeakProtectionStateAllV4(origV4, false, {}, ipv6, dns);
  const leakState after = nativeLeakProtectionStateAllV4(origV4, true, gateways, ipv6, dns);
  routes deleted;
  auto apply = [&]() -> base::Error {
    auto r = ops.apply(gateways);
    // A result can hold a value and an error together, so a partial deletion is noted before the
    // error returns and the undo can restore it.
    if (r.hasValue()) deleted = r.value();
    if (!r.ok()) return r.error();
    // With two captured and two deleted, the planned record already fits; with one deleted, it is
    // rewritten to name that one.
    if (deleted.size() == gateways.size()) return {};
    // A route another program removed before the delete was no longer the
    // user's: the record drops it before anything relies on it.
    return persistLeakState(runFolder, true,
                            nativeLeakProtectionStateAllV4(origV4, true, deleted, ipv6, dns));
  };
  base::Error err = applyScopedLeakMutationWriteAhead(
      runFolder, true, std::optional<leakState>(before), apply,
      [&] { return ops.restore(deleted); }, after);
  if (base::is(err, errTunnelCleanupIncomplete)) return base::Result<routes>(gateways, err);
  // If the mutation fails before the change runs, this list is empty.
  return base::Result<routes>(deleted, err);
}

base::Result<std::vector<defaultRoute>> enableApplicationIPv4KillSwitchWriteAhead(
    const std::string& runFolder, const defaultRoute& origV4, interfaceLUID tunnelLUID,
    const defaultRouteV6& ipv6Snapshot, bool ipv6Blocked, const std::vector<interfaceDNS>& dns) {
  applicationIPv4KillSwitchOps ops;
  // The tunnel is left out here and again in the delete, so its own default route stays.
  ops.capture = [tunnelLUID] { return getPhysicalDefaultRoutesV4Except(tunnelLUID); };
  ops.apply = [tunnelLUID](const std::vector<defaultRoute>& r) {
    return deleteIPv4DefaultRouteSnapshotExcept(r, tunnelLUID);
  };
  ops.restore = restorePhysicalDefaultRoutesV4;
  return enableApplicationIPv4KillSwitchWriteAheadWith(runFolder, origV4, ipv6Snapshot, ipv6Blocked,
                                                       dns, ops);
}

}  // namespace tessaline
