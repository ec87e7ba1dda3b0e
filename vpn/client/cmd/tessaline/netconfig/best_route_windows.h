// The physical path Windows would take to a VPN node, accepted only over a
// connected, trusted upstream with a usable next hop, network identity and
// source address.
#pragma once

#include <cstdint>
#include <functional>

#include "base/error.h"
#include "vpn/client/cmd/tessaline/common/luid.h"
#include "vpn/client/cmd/tessaline/netconfig/netconfig_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/upstream_trust_windows.h"

namespace tessaline {

struct bestRouteAnswer {
  win::MIB_IPFORWARD_ROW2 row{};
  base::ipAddress source;
};

struct bestIPv4RouteSelectionOps {
  std::function<base::Result<bestRouteAnswer>(const base::ipAddress& node)> bestRoute;
  std::function<base::Result<win::MIB_IF_ROW2>(interfaceLUID luid)> interfaceRow;
  std::function<base::Result<win::MIB_IPINTERFACE_ROW>(interfaceLUID luid)> ipInterfaceRow;
  adapterIdentityReader adapterIdentity;
};
bestIPv4RouteSelectionOps defaultBestIPv4RouteSelectionOps();

bool usableEndpointIPv4(const base::ipAddress& addr);
base::Result<bestRouteAnswer> windowsBestRouteToIPv4(const base::ipAddress& node);
base::Result<defaultRoute> getBestRouteToIPv4With(const base::ipAddress& node,
                                                  const bestIPv4RouteSelectionOps& ops);
base::Result<defaultRoute> getBestRouteToIPv4(const base::ipAddress& node);

// How the route lookup procedure is found: resolved once from the system
// folder's library; replaceable for a Windows that lacks it.
using getBestRoute2Proc = win::NETIO_STATUS (*)(win::NET_LUID*, win::NET_IFINDEX,
                                                const win::SOCKADDR_INET*,
                                                const win::SOCKADDR_INET*, win::ULONG,
                                                win::PMIB_IPFORWARD_ROW2, win::SOCKADDR_INET*);
extern std::function<base::Result<getBestRoute2Proc>()> resolveGetBestRoute2;

}  // namespace tessaline
