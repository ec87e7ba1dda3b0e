// The guard's removed list: defaults of another router on a network whose
// own routes the guard holds (a second router on the user's LAN, a program
// adding its gateway) are deleted like the user's, each named before its
// delete, but they were never the user's, so neither the close nor the
// recovery creates them.
#pragma once

#include <vector>

#include "vpn/client/cmd/tessaline/leak/leak_mutation_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/netconfig_windows.h"

namespace tessaline {

// Observed IPv6 defaults split by whose they are: a route the guard holds is
// in neither list; the Teredo gate and a route of a network it holds none of
// are the user's.
struct scopedIPv6Observation {
  ipv6RouteList user;
  ipv6RouteList extra;
};
scopedIPv6Observation splitScopedIPv6Observed(const ipv6RouteList& held,
                                              const ipv6RouteList& observed);

// The removed routes still on a network of the held ones, none of them held:
// those of a network left behind are forgotten with it.
ipv6RouteList scopedRemovedOnHeldNetworksV6(ipv6RouteList removed, const ipv6RouteList& held);

}  // namespace tessaline
