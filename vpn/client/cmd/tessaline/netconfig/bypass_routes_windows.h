// Routes around the tunnel through a physical gateway. A route is ours only
// when our own create call made it; only ours are removed, and a removal
// counts only when the routing table, read again, no longer holds it.
#pragma once

#include <cstdint>
#include <vector>

#include "base/error.h"
#include "vpn/client/cmd/tessaline/common/luid.h"
#include "vpn/client/cmd/tessaline/netconfig/netconfig_windows.h"

namespace tessaline {

struct ownedRoute {
  bool owned = false;
  base::Error err;
};

ownedRoute addRouteIfMissing(interfaceLUID luid, const base::ipPrefix& prefix,
                             const base::ipAddress& nextHop, uint32_t metric);
ownedRoute routeAroundTunnel(const base::ipAddress& node, const defaultRoute& physical);
base::Error removeRouteAroundTunnelChecked(const base::ipAddress& node,
                                           const defaultRoute& physical);
base::Result<std::vector<base::ipPrefix>> routePrefixesAroundTunnel(
    const std::vector<base::ipPrefix>& prefixes, const base::ipAddress& node,
    const defaultRoute& physical);
base::Error removePrefixesAroundTunnelChecked(const std::vector<base::ipPrefix>& owned,
                                              const defaultRoute& physical);
base::Result<bool> ownedIPv4RouteGone(interfaceLUID luid, const base::ipPrefix& prefix,
                                      const base::ipAddress& nextHop);

}  // namespace tessaline
