/*
 * Removes the machine's IPv6 default routes and puts them back later. Blocking takes a flattened
 * snapshot, deletes route after route, then verifies the outcome; a failure on the way restores
 * what was already deleted, in reverse. Restoring a plain route demands proof that its adapter is
 * still on the recorded network, while Teredo routes go to their own gate. A plain route whose
 * adapter has gone or changed network is released, meaning reported as success without being
 * created.
 */
#include "vpn/client/cmd/tessaline/leak/ipv6_barrier_windows.h"

#include <string>

#include "base/strings.h"
#include "vpn/client/cmd/tessaline/diag/diagnostic_windows.h"
#include "vpn/client/cmd/tessaline/leak/ipv6_default_capture_windows.h"
#include "vpn/client/cmd/tessaline/leak/teredo_gate_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/leak_network_identity.h"
#include "vpn/client/cmd/tessaline/netconfig/netconfig_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/upstream_trust_windows.h"

namespace tessaline {

namespace {

// The two differ only when a network identity is missing: strict returns an error, recovery gives
// the route up and lets its caller go on.
enum class restoreMode { strict, recovery };

const base::ipPrefix& ipv6Default() {
  static const base::ipPrefix p(*base::ipAddress::parse("::"), 0);
  return p;
}

win::MIB_IPFORWARD_ROW2 defaultRow(const defaultRouteV6& route, uint32_t metric) {
  win::MIB_IPFORWARD_ROW2 row = routeRow(route.luid, ipv6Default(), route.nextHop, metric);
  row.NextHop = nextHopToRow(route.nextHop);
  return row;
}

base::Error unsupportedKind(const defaultRouteV6& route) {
  return base::errorf("unsupported IPv6 default-route barrier kind %q", route.barrierKind);
}

// Restores from the last to the first, every one even after failures.
base::Error restoreReverse(const std::vector<defaultRouteV6>& routes,
                           const ipv6RestoreOp& restore) {
  std::vector<base::Error> errs;
  for (auto it = routes.rbegin(); it != routes.rend(); ++it) errs.push_back(restore(*it));
  return base::join(errs);
}

// Returns no error, so the caller treats the route as dealt with although it was not created.
base::Error releaseUnknownNetwork(const defaultRouteV6& route, const char* reason) {
  diagnosticLogf(
      "IPv6 route restore skipped; interface_luid=%v next_hop=%s reason=%s ownership=released",
      route.luid, route.nextHop.String(), reason);
  return {};
}

base::Error restorePlainRoute(const defaultRouteV6& route, restoreMode mode) {
  const bool recovery = mode == restoreMode::recovery;
  std::string recorded(base::trimSpace(route.networkGUID));
  if (recorded.empty()) {
    if (recovery) return releaseUnknownNetwork(route, "recorded_network_identity_missing");
    return base::errorf(
        "IPv6 route restore cannot prove network ownership for interface %d and gateway %s: "
        "recorded network identity is missing",
        route.luid, route.nextHop.String());
  }
  auto ops = ipHelper();
  auto row = ops->ifRow(route.luid);
  if (!row) {
    // A vanished adapter cannot carry the route again, so that counts as success; any other read
    // error stops the restore, as nothing is known about the adapter then.
    if (isScopedLeakMissingInterfaceError(row.error())) {
      diagnosticLogf(
          "IPv6 route restore skipped; interface_luid=%v reason=interface_removed "
          "ownership=released",
          route.luid);
      return {};
    }
    return base::errorf("check IPv6 interface %d before restore: %w", route.luid, row.error());
  }
  std::string current = normalizedNetworkGUID(row->NetworkGuid);
  if (current.empty()) {
    if (recovery) return releaseUnknownNetwork(route, "current_network_identity_missing");
    return base::errorf(
        "IPv6 route restore cannot prove current network ownership for interface %d and gateway %s",
        route.luid, route.nextHop.String());
  }
  // On another network the saved gateway is out of place; adding it could send IPv6 to a router
  // that is not there, so the route is dropped.
  if (!sameProvenNetwork(recorded, current)) {
    diagnosticLogf(
        "IPv6 route restore skipped; interface_luid=%v next_hop=%s "
        "reason=network_identity_changed recorded_network=%q current_network=%q "
        "ownership=released",
        route.luid, route.nextHop.String(), recorded, current);
    return {};
  }
  trustDecision trust =
      trustedDefaultRouteUpstreamInterfaceWithIdentity(&*row, readNetworkAdapterPnPIdentity);
  if (!trust.trusted)
    return ambiguousDefaultRouteInterfaceError("IPv6 restore", route.luid, &*row, trust.reason);
  base::Error created = ops->createForwardEntry(defaultRow(route, route.routeMetric));
  // A route that is already there is the wanted state, so a repeated restore succeeds too.
  if (!created || routeAlreadyExists(created)) return {};
  // The adapter may have gone between the first read and the create. Asking again tells that case,
  // which is success, from a real failure; if the second read fails, both errors are reported.
  auto gone = scopedLeakInterfaceGone(route.luid);
  if (!gone)
    return base::join(
        created, base::errorf("recheck IPv6 interface %d ownership: %w", route.luid, gone.error()));
  if (*gone) {
    diagnosticLogf(
        "IPv6 route restore skipped; interface_luid=%v reason=interface_removed_during_restore "
        "ownership=released",
        route.luid);
    return {};
  }
  return created;
}

base::Error restoreRoute(const defaultRouteV6& route, restoreMode mode) {
  if (isTeredoBarrier(route))
    return restoreTeredoDefaultRouteGateWith(defaultTeredoDefaultRouteGateOps(), route);
  if (!route.barrierKind.empty()) return unsupportedKind(route);
  return restorePlainRoute(route, mode);
}

base::Error restoreAll(const defaultRouteV6& route, restoreMode mode) {
  // One recorded entry may stand for several routes, so it is flattened first and each is
  // restored, even after one fails.
  return restoreReverse(flattenDefaultRoutesV6({route}),
                        [mode](const defaultRouteV6& r) { return restoreRoute(r, mode); });
}

}  // namespace

base::Error verifyNoIPv6DefaultRoutesExcept(interfaceLUID excludedLUID) {
  auto left = getDefaultRoutesV6Except(excludedLUID);
  if (!left) return base::errorf("verify IPv6 default-route barrier: %w", left.error());
  if (!left->empty())
    return base::newError(
        "IPv6 default-route barrier postcondition failed: an active ::/0 remains");
  return {};
}

base::Error verifyNoIPv6DefaultRoutes() {
  return verifyNoIPv6DefaultRoutesExcept(interfaceLUID());
}

base::Error deleteIPv6DefaultRoute(const defaultRouteV6& route) {
  // The metric plays no part in finding the route to delete: prefix, next hop and interface
  // identify it, so 0 will do. The error is wrapped with %w so that its code can still be matched.
  if (base::Error err = ipHelper()->deleteForwardEntry(defaultRow(route, 0)))
    return base::errorf("не удалось заблокировать IPv6 (убрать исходный маршрут): %w", err);
  return {};
}

base::Error blockIPv6Route(const defaultRouteV6& route) {
  if (isTeredoBarrier(route))
    return blockTeredoDefaultRouteWith(defaultTeredoDefaultRouteGateOps(), route);
  if (!route.barrierKind.empty()) return unsupportedKind(route);
  return deleteIPv6DefaultRoute(route);
}

base::Error blockIPv6With(const ipv6BlockOp& block, const ipv6VerifyOp& verify,
                          const ipv6RestoreOp& restore, const defaultRouteV6& route) {
  if (!block || !verify || !restore)
    return base::newError("IPv6 default-route barrier operations are incomplete");
  // Only a complete snapshot is verified and rolled back; a single route is just blocked, since
  // other defaults may still be active then.
  if (route.snapshotComplete) return applyIPv6DefaultRouteSnapshot({route}, block, verify, restore);
  return block(route);
}

base::Error applyIPv6DefaultRouteSnapshot(const std::vector<defaultRouteV6>& routes,
                                          const ipv6BlockOp& block, const ipv6VerifyOp& verify,
                                          const ipv6RestoreOp& restore) {
  if (!block || !verify || !restore)
    return base::newError("IPv6 default-route barrier operations are incomplete");
  std::vector<defaultRouteV6> blocked;
  for (const auto& r : flattenDefaultRoutesV6(routes)) {
    if (base::Error err = block(r)) {
      // A route that has already gone is not recorded as blocked, so a later rollback will not
      // create it.
      if (routeAlreadyGone(err)) continue;
      // If A and B are blocked and C fails, B is restored first, then A. A failed rollback adds
      // errTunnelCleanupIncomplete to the first error, so callers can tell a plain failure from a
      // machine left half restored.
      base::Error undo = restoreReverse(blocked, restore);
      if (!undo) return err;
      return base::join(err, base::errorf("%w: restore partially blocked IPv6 defaults: %v",
                                          errTunnelCleanupIncomplete, undo));
    }
    blocked.push_back(r);
  }
  // Deleting the listed routes is not proof: a default added since the snapshot could still be
  // active. If the check fails, everything deleted here is restored.
  if (base::Error err = verify()) {
    base::Error undo = restoreReverse(blocked, restore);
    if (!undo) return err;
    return base::join(err, base::errorf("%w: restore IPv6 defaults after failed postcondition: %v",
                                        errTunnelCleanupIncomplete, undo));
  }
  return {};
}

base::Error restoreIPv6Checked(const defaultRouteV6& route) {
  return restoreAll(route, restoreMode::strict);
}

base::Error restoreIPv6RouteChecked(const defaultRouteV6& route) {
  return restoreRoute(route, restoreMode::strict);
}

base::Error restoreIPv6CheckedForRecovery(const defaultRouteV6& route) {
  return restoreAll(route, restoreMode::recovery);
}

// False with an error means the state is unknown, so callers must check the error before the
// value.
base::Result<bool> scopedLeakInterfaceGone(interfaceLUID luid) {
  auto row = ipHelper()->ifRow(luid);
  if (row) return false;
  if (isScopedLeakMissingInterfaceError(row.error())) return true;
  return base::Result<bool>(false, row.error());
}

bool routeAlreadyExists(const base::Error& err) {
  return err && base::is(err, base::winError(win::ERROR_OBJECT_ALREADY_EXISTS));
}

}  // namespace tessaline
