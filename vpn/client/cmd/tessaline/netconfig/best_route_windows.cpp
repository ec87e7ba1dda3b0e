#include "vpn/client/cmd/tessaline/netconfig/best_route_windows.h"

#include <cstring>

#include "base/format.h"
#include "vpn/client/cmd/tessaline/diag/diagnostic_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/leak_network_identity.h"

namespace tessaline {

std::function<base::Result<getBestRoute2Proc>()> resolveGetBestRoute2 =
    []() -> base::Result<getBestRoute2Proc> { return &win::GetBestRoute2; };

bool usableEndpointIPv4(const base::ipAddress& addr) {
  return addr.is4() && !addr.isUnspecified() && !addr.isLoopback() && !addr.isMulticast() &&
         !addr.isLinkLocalUnicast();
}

base::Result<bestRouteAnswer> windowsBestRouteToIPv4(const base::ipAddress& nodeIn) {
  const base::ipAddress node = nodeIn.unmap();
  if (!usableEndpointIPv4(node))
    return base::errorf("best-route destination is not a usable IPv4 address: %s", node.String());
  win::SOCKADDR_INET dest = sockaddrFromAddress(node);
  win::DWORD index = 0;
  if (auto rc = win::GetBestInterfaceEx(reinterpret_cast<win::SOCKADDR*>(&dest.Ipv4), &index))
    return base::errorf("GetBestInterfaceEx(%s): %w", node.String(), base::winError(rc));
  if (index == 0)
    return base::errorf("GetBestInterfaceEx(%s) returned an empty interface index", node.String());
  win::NET_LUID luid;
  luid.Value = 0;
  if (auto rc = win::ConvertInterfaceIndexToLuid(index, &luid))
    return base::errorf("resolve best-route interface %d for %s: %w", index, node.String(),
                        base::winError(rc));
  auto proc = resolveGetBestRoute2 ? resolveGetBestRoute2()
                                   : base::Result<getBestRoute2Proc>(base::newError("not found"));
  if (!proc) return base::errorf("GetBestRoute2 is unavailable: %w", proc.error());
  bestRouteAnswer answer;
  std::memset(&answer.row, 0, sizeof answer.row);
  win::SOCKADDR_INET source;
  std::memset(&source, 0, sizeof source);
  win::SetLastError(0);
  win::NETIO_STATUS rc = (*proc)(&luid, 0, nullptr, &dest, 0, &answer.row, &source);
  if (rc != 0) {
    win::DWORD last = win::GetLastError();
    if (last != 0)
      return base::errorf("GetBestRoute2(%s, interface=%d): %w (code=%d)", node.String(), index,
                          base::winError(last), rc);
    return base::errorf("GetBestRoute2(%s, interface=%d): %w", node.String(), index,
                        base::winError(rc));
  }
  answer.source = addressFromSockaddr(source).unmap();
  return answer;
}

base::Result<defaultRoute> getBestRouteToIPv4With(const base::ipAddress& nodeIn,
                                                  const bestIPv4RouteSelectionOps& ops) {
  const base::ipAddress node = nodeIn.unmap();
  const std::string nodeText = node.String();
  if (!usableEndpointIPv4(node))
    return base::errorf("endpoint route destination is not a usable IPv4 address: %s", nodeText);
  if (!ops.bestRoute || !ops.interfaceRow || !ops.ipInterfaceRow || !ops.adapterIdentity)
    return base::newError("endpoint best-route selection operations are incomplete");
  auto best = ops.bestRoute(node);
  if (!best)
    return base::errorf("не удалось определить маршрут Windows до VPN-ноды %s: %w", nodeText,
                        best.error());
  const win::MIB_IPFORWARD_ROW2& row = best->row;
  base::ipPrefix prefix = prefixFromWin(row.DestinationPrefix);
  if (!prefix.isValid() || !prefix.addr().is4() || !prefix.contains(node) || row.Loopback)
    return base::errorf("Windows returned an invalid best IPv4 route to %s (prefix=%s loopback=%t)",
                        nodeText, prefix.String(), row.Loopback != 0);
  const interfaceLUID luid(row.InterfaceLuid);
  if (luid.empty())
    return base::errorf("Windows returned an empty interface for the best route to %s", nodeText);
  auto ifRow = ops.interfaceRow(luid);
  if (!ifRow)
    return base::errorf("unable to identify best-route interface %d for %s: %w", luid, nodeText,
                        ifRow.error());
  auto ipif = ops.ipInterfaceRow(luid);
  if (!ipif)
    return base::errorf("unable to inspect best-route IPv4 interface %d for %s: %w", luid, nodeText,
                        ipif.error());
  if (!ipif->Connected)
    return base::errorf("best-route interface %d for %s is not connected", luid, nodeText);
  trustDecision trust =
      trustedDefaultRouteUpstreamInterfaceWithIdentity(&*ifRow, ops.adapterIdentity);
  if (!trust.trusted)
    return base::errorf(
        "IPv4 route to VPN node %s uses an unverified upstream interface %d (alias=%q "
        "description=%q reason=%s); refusing to change routes because leak protection cannot "
        "prove ownership",
        nodeText, luid, rowAlias(*ifRow), rowDescription(*ifRow), trust.reason);
  base::ipAddress nextHop = addressFromSockaddr(row.NextHop).unmap();
  if (!nextHop.is4())
    return base::errorf(
        "best IPv4 route to VPN node %s on verified upstream interface %d has an invalid next hop "
        "(next_hop=%s)",
        nodeText, luid, nextHop.String());
  std::string network = normalizedNetworkGUID(ifRow->NetworkGuid);
  if (network.empty())
    return base::errorf(
        "unable to safely identify the best-route network for VPN node %s on interface %d",
        nodeText, luid);
  base::ipAddress source = best->source.unmap();
  if (!source.is4() || source.isUnspecified())
    return base::errorf(
        "Windows returned an invalid source address for the best route to VPN node %s on "
        "interface %d",
        nodeText, luid);
  uint64_t effective = static_cast<uint64_t>(row.Metric) + static_cast<uint64_t>(ipif->Metric);
  diagnosticLogf(
      "endpoint best IPv4 route selected; destination=%s source=%s route_prefix=%s "
      "interface_luid=%v next_hop=%s path=%s route_metric=%d interface_metric=%d "
      "effective_metric=%d upstream_identity=%s",
      nodeText, source.String(), prefix.String(), luid, nextHop.String(),
      nextHop.isUnspecified() ? "on_link" : "gateway", row.Metric, ipif->Metric, effective,
      trust.reason);
  return defaultRoute{luid, nextHop, row.Metric, network};
}

bestIPv4RouteSelectionOps defaultBestIPv4RouteSelectionOps() {
  bestIPv4RouteSelectionOps ops;
  ops.bestRoute = windowsBestRouteToIPv4;
  ops.interfaceRow = [](interfaceLUID luid) { return ipHelper()->ifRow(luid); };
  ops.ipInterfaceRow = [](interfaceLUID luid) {
    return ipHelper()->ipInterfaceRow(luid, familyIPv4);
  };
  ops.adapterIdentity = readNetworkAdapterPnPIdentity;
  return ops;
}

base::Result<defaultRoute> getBestRouteToIPv4(const base::ipAddress& node) {
  return getBestRouteToIPv4With(node, defaultBestIPv4RouteSelectionOps());
}

}  // namespace tessaline
