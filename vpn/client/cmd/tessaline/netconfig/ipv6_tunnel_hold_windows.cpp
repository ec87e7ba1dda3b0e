/*
 * Puts a pair of routes that together cover the whole IPv6 space on one adapter and reads the
 * system's forwarding table back to prove it. The add path ends in the same check that can also be
 * run alone, so a success rests on what the table shows rather than on the add calls.
 */
#include "vpn/client/cmd/tessaline/netconfig/ipv6_tunnel_hold_windows.h"

#include <algorithm>

#include "base/format.h"
#include "vpn/client/cmd/tessaline/netconfig/bypass_routes_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/netconfig_windows.h"

namespace tessaline {

const std::vector<base::ipPrefix>& ipv6TunnelHoldPrefixes() {
  // The first address bit picks the half: 2001:db8::1 starts with 0 and falls in ::/1, fe80::1
  // starts with 1 and falls in 8000::/1.
  static const std::vector<base::ipPrefix> pair{*base::ipPrefix::parse("::/1"),
                                                *base::ipPrefix::parse("8000::/1")};
  return pair;
}

base::Error holdIPv6InTunnel(interfaceLUID luid) {
  const base::ipAddress onLink = *base::ipAddress::parse("::");
  for (const auto& p : ipv6TunnelHoldPrefixes()) {
    ownedRoute added = addRouteIfMissing(luid, p, onLink, 0);
    if (added.err)
      return base::errorf("не удалось добавить маршрут %s через туннель: %w", p.String(),
                          added.err);
  }
  return verifyIPv6HeldInTunnel(luid);
}

base::Error verifyIPv6HeldInTunnel(interfaceLUID luid) {
  auto table = ipHelper()->forwardTable(familyIPv6);
  if (!table) return base::errorf("не удалось проверить IPv6-маршруты туннеля: %w", table.error());
  for (const auto& want : ipv6TunnelHoldPrefixes()) {
    const bool present = std::any_of(table->begin(), table->end(), [&](const auto& row) {
      // Masked first, so stray host bits in a row cannot hide a match. A row that goes through a
      // gateway does not count.
      const base::ipPrefix p = prefixFromWin(row.DestinationPrefix);
      return interfaceLUID(row.InterfaceLuid) == luid && p.isValid() && p.masked() == want &&
             addressFromSockaddr(row.NextHop).isUnspecified();
    });
    if (!present)
      return base::errorf("у VPN-интерфейса %d нет IPv6-маршрута %s", luid, want.String());
  }
  return {};
}

}  // namespace tessaline
