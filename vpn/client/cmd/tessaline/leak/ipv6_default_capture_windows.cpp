/*
 * Turns the connected ::/0 rows of the IPv6 forwarding table into barrier entries, lowest
 * effective metric first. Each default row passes through scoreRow, which yields one entry, skips
 * the row or fails the whole capture; the survivors are sorted and then flattened to remove
 * duplicates. The Windows reads arrive through an ops struct, so the same path runs on any source
 * of rows. completeDefaultRouteV6Snapshot folds the list into one record, with the best route as
 * its head and the rest as additional routes, and flattenDefaultRoutesV6 unfolds it again.
 */
#include "vpn/client/cmd/tessaline/leak/ipv6_default_capture_windows.h"

#include <algorithm>
#include <charconv>
#include <string>

#include "base/strings.h"
#include "vpn/client/cmd/tessaline/diag/diagnostic_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/leak_network_identity.h"
#include "vpn/client/cmd/tessaline/netconfig/netconfig_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/upstream_trust_windows.h"

namespace tessaline {

namespace {

// The effective metric is needed only for sorting and is dropped afterwards; the route keeps just
// the row's own metric, since the interface's share is not part of the route.
struct scoredRoute {
  defaultRouteV6 route;
  uint32_t metric = 0;
};

bool isIPv6NextHop(const base::ipAddress& a) {
  return a.is6() && !a.is4In6();
}

bool isDefaultRow(const win::MIB_IPFORWARD_ROW2& row) {
  return row.DestinationPrefix.PrefixLength == 0 && !row.Loopback;
}

// The unspecified next hop is a valid address, so flattening, which drops entries with an invalid
// hop, keeps the gate. Its identity rests on the interface GUID alone.
defaultRouteV6 teredoEntry(interfaceLUID luid, const win::MIB_IF_ROW2& ifRow) {
  defaultRouteV6 r;
  r.luid = luid;
  r.nextHop = *base::ipAddress::parse("::");
  r.barrierKind = std::string(ipv6BarrierKindTeredo);
  r.interfaceGUID = normalizedNetworkGUID(ifRow.InterfaceGuid);
  return r;
}

// One connected default row: its entry, nothing (skipped), or the error
// that stops the whole capture.
base::Result<std::vector<scoredRoute>> scoreRow(const win::MIB_IPFORWARD_ROW2& row,
                                                interfaceLUID excludedLUID,
                                                const ipv6DefaultRouteCaptureOps& ops) {
  const interfaceLUID luid(row.InterfaceLuid);
  const base::ipAddress nextHop = nextHopFromRow(row.NextHop);
  // Tested before any interface read, so a failing read on the excluded interface cannot stop the
  // capture.
  if (!excludedLUID.empty() && luid == excludedLUID) {
    diagnosticLogf(
        "IPv6 default route excluded from physical capture; interface_luid=%v next_hop=%s "
        "reason=exact-managed-policy-luid ownership=managed_policy",
        luid, nextHop.String());
    return std::vector<scoredRoute>{};
  }
  auto ipif = ops.ipInterface(luid);
  // A failed read is an error and not a skip: leaving the row out would report a default route as
  // absent while it may still carry traffic.
  if (!ipif)
    return base::errorf("could not read IPv6 default-route interface %d: %w", luid, ipif.error());
  if (!ipif->Connected) return std::vector<scoredRoute>{};
  auto ifRow = ops.ifRow(luid);
  if (!ifRow)
    return base::errorf("could not identify IPv6 default-route network on interface %d: %w", luid,
                        ifRow.error());
  ipv6RouteInterfaceClass cls = classifyIPv6DefaultRouteInterface(luid, excludedLUID, &*ifRow);
  scoredRoute s;
  // Windows ranks routes by this sum: an interface metric of 25 and a route metric of 10 compete
  // as 35.
  s.metric = ipif->Metric + row.Metric;  // wraps, as the sort metric is 32-bit
  switch (cls.kind) {
    case ipv6InterfaceManagedPolicy:
      diagnosticLogf(
          "IPv6 default route excluded from physical capture; interface_luid=%v next_hop=%s "
          "reason=%s ownership=managed_policy",
          luid, nextHop.String(), cls.reason);
      return std::vector<scoredRoute>{};
    case ipv6InterfaceWindowsTeredo:
      // With default routes already disabled on the interface there is no gate left to close, so
      // it does not become a target.
      if (ipif->DisableDefaultRoutes) return std::vector<scoredRoute>{};
      if (!isIPv6NextHop(nextHop))
        return base::errorf("Teredo IPv6 default route on interface %d has an invalid next hop %s",
                            luid, nextHop.String());
      s.route = teredoEntry(luid, *ifRow);
      // Gates are compared by GUID and a blank one matches nothing, so an entry without it could
      // never be recognised again.
      if (s.route.interfaceGUID.empty())
        return base::errorf("could not safely identify Teredo interface %d", luid);
      return std::vector<scoredRoute>{s};
    case ipv6InterfaceTrustedUpstream:
      // Unlike the Teredo case, an unspecified hop is refused here, because the restore needs a
      // real gateway to put back.
      if (!isIPv6NextHop(nextHop) || nextHop.isUnspecified())
        return base::errorf(
            "IPv6 default route on verified physical interface %d has no restorable gateway "
            "(next_hop=%s); refusing an unsafe leak-protection mutation",
            luid, nextHop.String());
      s.route.luid = luid;
      s.route.nextHop = nextHop;
      s.route.routeMetric = row.Metric;
      s.route.networkGUID = normalizedNetworkGUID(ifRow->NetworkGuid);
      if (s.route.networkGUID.empty())
        return base::errorf("could not safely identify IPv6 default-route network on interface %d",
                            luid);
      return std::vector<scoredRoute>{s};
    // Leaves the switch for the error below, so an interface that fits no accepted class ends the
    // capture.
    case ipv6InterfaceUntrusted:
      break;
  }
  return ambiguousDefaultRouteInterfaceError("IPv6", luid, &*ifRow, cls.reason);
}

}  // namespace

base::ipAddress nextHopFromRow(const win::SOCKADDR_INET& sa) {
  base::ipAddress a = addressFromSockaddr(sa);
  if (a.is6() && sa.Ipv6.sin6_scope_id != 0)
    return base::ipAddress::v6(a.bytes(), std::to_string(sa.Ipv6.sin6_scope_id));
  return a;
}

win::SOCKADDR_INET nextHopToRow(const base::ipAddress& a) {
  win::SOCKADDR_INET sa = sockaddrFromAddress(a);
  if (a.is6() && !a.zone().empty()) {
    uint32_t scope = 0;
    const std::string& z = a.zone();
    auto [end, ec] = std::from_chars(z.data(), z.data() + z.size(), scope);
    // The zone must be a decimal number to its last character and fit 32 bits: "12" sets scope 12,
    // while "12a" or an interface name leaves the scope as sockaddrFromAddress gave it.
    if (ec == std::errc() && end == z.data() + z.size()) sa.Ipv6.sin6_scope_id = scope;
  }
  return sa;
}

ipv6DefaultRouteCaptureOps defaultIPv6DefaultRouteCaptureOps() {
  ipv6DefaultRouteCaptureOps ops;
  ops.forwardTable = [] { return ipHelper()->forwardTable(familyIPv6); };
  ops.ipInterface = [](interfaceLUID luid) { return ipHelper()->ipInterfaceRow(luid, familyIPv6); };
  ops.ifRow = [](interfaceLUID luid) { return ipHelper()->ifRow(luid); };
  return ops;
}

base::Result<std::vector<defaultRouteV6>> getDefaultRoutesV6ExceptWith(
    interfaceLUID excludedLUID, const ipv6DefaultRouteCaptureOps& ops) {
  if (!ops.forwardTable || !ops.ipInterface || !ops.ifRow)
    return base::newError("IPv6 default-route capture operations are incomplete");
  auto table = ops.forwardTable();
  if (!table) return base::errorf("не удалось прочитать таблицу маршрутов IPv6: %w", table.error());
  std::vector<scoredRoute> scored;
  for (const auto& row : *table) {
    if (!isDefaultRow(row)) continue;
    auto entries = scoreRow(row, excludedLUID, ops);
    // One unreadable or untrusted row discards the entries collected so far; callers get the full
    // list or an error, never a part.
    if (!entries) return entries.error();
    scored.insert(scored.end(), entries->begin(), entries->end());
  }
  // Ties fall to LUID and then next hop, so the order does not depend on how Windows listed the
  // rows. Metrics 35, 20, 35 give the 20 first, then the two 35s by LUID.
  std::stable_sort(scored.begin(), scored.end(), [](const scoredRoute& a, const scoredRoute& b) {
    if (a.metric != b.metric) return a.metric < b.metric;
    if (a.route.luid != b.route.luid) return a.route.luid < b.route.luid;
    return a.route.nextHop < b.route.nextHop;
  });
  std::vector<defaultRouteV6> routes;
  for (auto& s : scored) routes.push_back(std::move(s.route));
  return flattenDefaultRoutesV6(routes);
}

base::Result<std::vector<defaultRouteV6>> getDefaultRoutesV6Except(interfaceLUID excludedLUID) {
  return getDefaultRoutesV6ExceptWith(excludedLUID, defaultIPv6DefaultRouteCaptureOps());
}

base::Result<std::vector<defaultRouteV6>> getDefaultRoutesV6() {
  // An empty LUID excludes nothing, as scoreRow compares only a non-empty one.
  return getDefaultRoutesV6Except(interfaceLUID());
}

base::Result<defaultRouteV6Snapshot> getDefaultRouteV6() {
  auto routes = getDefaultRoutesV6();
  if (!routes)
    return base::Result<defaultRouteV6Snapshot>(defaultRouteV6Snapshot{}, routes.error());
  return completeDefaultRouteV6Snapshot(*routes);
}

// The head is the best route only if the input is already sorted best first, since flattening
// keeps the order. Empty input gives a record that is not found.
defaultRouteV6Snapshot completeDefaultRouteV6Snapshot(const std::vector<defaultRouteV6>& routes) {
  std::vector<defaultRouteV6> flat = flattenDefaultRoutesV6(routes);
  if (flat.empty()) return {};
  defaultRouteV6Snapshot s;
  s.found = true;
  s.route = flat.front();
  s.route.snapshotComplete = true;
  s.route.additionalRoutes.assign(flat.begin() + 1, flat.end());
  return s;
}

bool isTeredoBarrier(const defaultRouteV6& r) {
  return r.barrierKind == ipv6BarrierKindTeredo;
}

bool sameDefaultRouteV6Identity(const defaultRouteV6& a, const defaultRouteV6& b) {
  // The LUID is left out for gates, so one that came back under a new LUID still matches. For
  // plain routes the metric and network are not compared.
  if (isTeredoBarrier(a) && isTeredoBarrier(b)) {
    return !base::trimSpace(a.interfaceGUID).empty() && sameGUID(a.interfaceGUID, b.interfaceGUID);
  }
  return a.luid == b.luid && a.nextHop == b.nextHop && a.barrierKind == b.barrierKind &&
         sameGUID(a.interfaceGUID, b.interfaceGUID);
}

std::vector<defaultRouteV6> flattenDefaultRoutesV6(const std::vector<defaultRouteV6>& routes) {
  std::vector<defaultRouteV6> kept;
  auto consider = [&](defaultRouteV6 r) {
    // Clearing the copy's children keeps the result flat and limits unfolding to one level.
    r.additionalRoutes.clear();
    r.snapshotComplete = false;
    if (!r.nextHop.isValid()) return;
    for (auto& k : kept) {
      if (sameDefaultRouteV6Identity(k, r)) {
        k.barrierAcquired = k.barrierAcquired || r.barrierAcquired;
        return;
      }
    }
    kept.push_back(std::move(r));
  };
  // A route A with extras B and a second, acquired A gives A and B, with A now marked as acquired.
  for (const auto& r : routes) {
    consider(r);
    for (const auto& extra : r.additionalRoutes) consider(extra);
  }
  return kept;
}

}  // namespace tessaline
