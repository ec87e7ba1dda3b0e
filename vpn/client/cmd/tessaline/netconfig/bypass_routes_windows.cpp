#include "vpn/client/cmd/tessaline/netconfig/bypass_routes_windows.h"

#include <algorithm>

#include "base/format.h"
#include "vpn/client/cmd/tessaline/diag/diagnostic_windows.h"

namespace tessaline {

ownedRoute addRouteIfMissing(interfaceLUID luid, const base::ipPrefix& prefix,
                             const base::ipAddress& nextHop, uint32_t metric) {
  base::Error err =
      ipHelper()->createForwardEntry(routeRow(luid, prefix.masked(), nextHop, metric));
  if (!err) return {true, {}};
  // Present before us: not ours, and never removed by us.
  if (base::is(err, base::winError(win::ERROR_OBJECT_ALREADY_EXISTS))) return {false, {}};
  return {false, err};
}

ownedRoute routeAroundTunnel(const base::ipAddress& node, const defaultRoute& physical) {
  ownedRoute r = addRouteIfMissing(physical.luid, base::hostPrefix(node), physical.nextHop, 0);
  if (r.err) r.err = base::errorf("не удалось добавить маршрут-исключение до сервера: %w", r.err);
  return r;
}

base::Result<bool> ownedIPv4RouteGone(interfaceLUID luid, const base::ipPrefix& prefix,
                                      const base::ipAddress& nextHop) {
  auto table = ipHelper()->forwardTable(familyIPv4);
  if (!table) return table.error();
  const base::ipPrefix want = prefix.masked();
  for (const auto& row : *table) {
    if (interfaceLUID(row.InterfaceLuid) != luid) continue;
    base::ipPrefix p = prefixFromWin(row.DestinationPrefix);
    if (!p.isValid() || p.masked() != want) continue;
    if (addressFromSockaddr(row.NextHop) == nextHop) return false;
  }
  return true;
}

namespace {

base::Error stillPresent(const base::ipPrefix& p, interfaceLUID luid) {
  return base::errorf("owned route %s on interface %d is still present after delete", p.String(),
                      luid);
}

}  // namespace

// The table is read again after every delete, also a successful one: only
// that read proves the route gone (a route can come back at once).
base::Error removeRouteAroundTunnelChecked(const base::ipAddress& node,
                                           const defaultRoute& physical) {
  const base::ipPrefix prefix = base::hostPrefix(node);
  base::Error err =
      ipHelper()->deleteForwardEntry(routeRow(physical.luid, prefix, physical.nextHop, 0));
  auto gone = ownedIPv4RouteGone(physical.luid, prefix, physical.nextHop);
  if (!gone)
    return base::join(err, base::errorf("recheck owned route %s on interface %d: %w",
                                        prefix.String(), physical.luid, gone.error()));
  if (!*gone) return err ? err : stillPresent(prefix, physical.luid);
  if (err)
    diagnosticLogf(
        "owned endpoint route cleanup converged after delete error; interface_luid=%d prefix=%s "
        "error=%v",
        physical.luid, prefix.String(), err);
  return {};
}

base::Error removePrefixesAroundTunnelChecked(const std::vector<base::ipPrefix>& owned,
                                              const defaultRoute& physical) {
  std::vector<base::Error> errs;
  for (const auto& p : owned) {
    base::Error err =
        ipHelper()->deleteForwardEntry(routeRow(physical.luid, p, physical.nextHop, 0));
    auto gone = ownedIPv4RouteGone(physical.luid, p, physical.nextHop);
    if (!gone) {
      errs.push_back(err);
      errs.push_back(base::errorf("recheck owned route %s on interface %d: %w", p.String(),
                                  physical.luid, gone.error()));
    } else if (!*gone) {
      errs.push_back(
          base::errorf("маршрут %s: %w", p.String(), err ? err : stillPresent(p, physical.luid)));
    } else if (err) {
      diagnosticLogf(
          "owned bypass route cleanup converged after delete error; interface_luid=%d prefix=%s "
          "error=%v",
          physical.luid, p.String(), err);
    }
  }
  return base::join(errs);
}

base::Result<std::vector<base::ipPrefix>> routePrefixesAroundTunnel(
    const std::vector<base::ipPrefix>& prefixes, const base::ipAddress& node,
    const defaultRoute& physical) {
  std::vector<base::ipPrefix> seen, owned;
  for (const auto& raw : prefixes) {
    base::ipPrefix p = raw.masked();
    if (!p.isValid() || !p.addr().is4()) continue;
    if (p.addr() == node) continue;
    if (std::find(seen.begin(), seen.end(), p) != seen.end()) continue;
    seen.push_back(p);
    ownedRoute r = addRouteIfMissing(physical.luid, p, physical.nextHop, 0);
    if (r.err) {
      base::Error addErr =
          base::errorf("не удалось добавить маршрут-исключение %s: %w", p.String(), r.err);
      base::Error removeErr = removePrefixesAroundTunnelChecked(owned, physical);
      if (!removeErr) return addErr;
      return base::join(addErr, base::errorf("%w: %v", errTunnelCleanupIncomplete, removeErr));
    }
    if (r.owned) owned.push_back(p);
  }
  return owned;
}

}  // namespace tessaline
