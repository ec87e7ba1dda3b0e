#include "vpn/client/cmd/tessaline/netconfig/default_routes_windows.h"

#include <algorithm>

#include "base/format.h"
#include "base/strings.h"
#include "vpn/client/cmd/tessaline/diag/diagnostic_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/leak_network_identity.h"
#include "vpn/client/cmd/tessaline/netconfig/upstream_trust_windows.h"

namespace tessaline {

namespace {

enum class readMode { selection, capture };

struct scoredRoute {
  defaultRoute route;
  uint64_t metric = 0;
  std::string reason;
};

const base::ipPrefix& ipv4Default() {
  static const base::ipPrefix p(base::ipAddress::v4(0, 0, 0, 0), 0);
  return p;
}

bool isIPv4DefaultRow(const win::MIB_IPFORWARD_ROW2& row) {
  base::ipPrefix p = prefixFromWin(row.DestinationPrefix);
  return p.isValid() && p.addr().is4() && p.bits() == 0 && !row.Loopback;
}

// Every connected default route on a trusted interface, in table order; any
// doubtful one ends the read.
base::Result<std::vector<scoredRoute>> readCandidates(
    readMode mode, const std::function<interfaceLUID(interfaceLUID)>& managedLUIDFor) {
  const bool sel = mode == readMode::selection;
  auto ops = ipHelper();
  auto table = ops->forwardTable(familyIPv4);
  if (!table)
    return base::errorf(sel ? "не удалось прочитать таблицу маршрутов: %w"
                            : "не удалось прочитать IPv4-маршруты для Kill Switch: %w",
                        table.error());
  std::vector<scoredRoute> out;
  for (const auto& row : *table) {
    if (!isIPv4DefaultRow(row)) continue;
    const interfaceLUID luid(row.InterfaceLuid);
    base::ipAddress nextHop = addressFromSockaddr(row.NextHop).unmap();
    auto ipif = ops->ipInterfaceRow(luid, familyIPv4);
    if (!ipif || !ipif->Connected) continue;
    auto ifRow = ops->ifRow(luid);
    if (!ifRow)
      return base::errorf(sel ? "unable to identify IPv4 default-route interface %d: %w"
                              : "не удалось определить сеть IPv4-интерфейса %d: %w",
                          luid, ifRow.error());
    defaultRouteInterfaceClass cls =
        classifyDefaultRouteInterface(luid, managedLUIDFor(luid), &*ifRow);
    if (cls.managedPolicy) {
      diagnosticLogf(sel ? "IPv4 default route excluded from upstream selection; interface_luid=%v "
                           "next_hop=%s reason=%s ownership=managed_policy"
                         : "IPv4 default route excluded from physical capture; interface_luid=%v "
                           "next_hop=%s reason=%s ownership=managed_policy",
                     luid, nextHop.String(), cls.reason);
      continue;
    }
    if (!cls.trusted) return ambiguousDefaultRouteInterfaceError("IPv4", luid, &*ifRow, cls.reason);
    if (!nextHop.is4() || nextHop.isUnspecified())
      return base::errorf(
          sel ? "IPv4 default route on verified upstream interface %d has no restorable gateway "
                "(next_hop=%s); refusing to select an unsafe upstream"
              : "IPv4 default route on verified upstream interface %d has no restorable gateway "
                "(next_hop=%s); refusing an unsafe Kill Switch mutation",
          luid, nextHop.String());
    std::string network = normalizedNetworkGUID(ifRow->NetworkGuid);
    if (network.empty())
      return base::errorf(sel ? "unable to safely identify the IPv4 default-route network on "
                                "interface %d"
                              : "не удалось безопасно идентифицировать сеть IPv4-интерфейса %d",
                          luid);
    scoredRoute s;
    s.route = defaultRoute{luid, nextHop, row.Metric, network};
    s.metric = static_cast<uint64_t>(row.Metric) + static_cast<uint64_t>(ipif->Metric);
    s.reason = cls.reason;
    out.push_back(std::move(s));
  }
  return out;
}

bool validRoute(const defaultRoute& r) {
  return r.nextHop.isValid();
}

}  // namespace

base::Result<defaultRoute> getDefaultRouteExcept(
    const std::set<interfaceLUID>& managedPolicyLUIDs) {
  auto candidates = readCandidates(readMode::selection, [&](interfaceLUID luid) -> interfaceLUID {
    return managedPolicyLUIDs.count(luid) ? luid : interfaceLUID();
  });
  if (!candidates) return candidates.error();
  const scoredRoute* best = nullptr;
  for (const auto& c : *candidates)
    if (!best || c.metric < best->metric) best = &c;
  if (!best) {
    diagnosticLogf("default IPv4 route lookup failed: no connected route with a gateway");
    return base::newError("шлюз по умолчанию не найден — нет подключения к сети?");
  }
  diagnosticLogf(
      "default IPv4 route selected; interface_luid=%v next_hop=%s route_metric=%d "
      "effective_metric=%d upstream_identity=%s",
      best->route.luid, best->route.nextHop.String(), best->route.routeMetric, best->metric,
      best->reason);
  return best->route;
}

base::Result<defaultRoute> getDefaultRoute() {
  return getDefaultRouteExcept({});
}

base::Result<std::vector<defaultRoute>> getPhysicalDefaultRoutesV4Except(
    interfaceLUID excludedLUID) {
  auto candidates = readCandidates(readMode::capture,
                                   [&](interfaceLUID) -> interfaceLUID { return excludedLUID; });
  if (!candidates) return candidates.error();
  std::vector<scoredRoute> scored = std::move(*candidates);
  std::stable_sort(scored.begin(), scored.end(), [](const scoredRoute& a, const scoredRoute& b) {
    if (a.metric != b.metric) return a.metric < b.metric;
    if (a.route.luid != b.route.luid) return a.route.luid < b.route.luid;
    return a.route.nextHop < b.route.nextHop;
  });
  std::vector<defaultRoute> out;
  for (auto& s : scored) out.push_back(std::move(s.route));
  return out;
}

bool sameDefaultRouteIdentity(const defaultRoute& a, const defaultRoute& b) {
  return a.luid == b.luid && a.nextHop.unmap() == b.nextHop.unmap() &&
         sameGUID(a.networkGUID, b.networkGUID);
}

std::vector<defaultRoute> mergePhysicalDefaultRoutesV4(const std::vector<defaultRoute>& stored,
                                                       const std::vector<defaultRoute>& fresh) {
  // A stored route gives way only to its interface proving another network;
  // one more gateway on the same network, or one whose network is unknown,
  // leaves it standing, so the teardown still puts the stored route back.
  auto movedAway = [&](const defaultRoute& s) {
    return std::any_of(fresh.begin(), fresh.end(), [&](const defaultRoute& f) {
      return validRoute(f) && f.luid == s.luid && otherProvenNetwork(f.networkGUID, s.networkGUID);
    });
  };
  std::vector<defaultRoute> result;
  for (const auto& s : stored)
    if (validRoute(s) && !movedAway(s)) result.push_back(s);
  for (const auto& f : fresh) {
    if (!validRoute(f)) continue;
    auto it = std::find_if(result.begin(), result.end(),
                           [&](const defaultRoute& r) { return sameDefaultRouteIdentity(r, f); });
    if (it != result.end()) {
      *it = f;
    } else {
      result.push_back(f);
    }
  }
  std::stable_sort(result.begin(), result.end(), [](const defaultRoute& a, const defaultRoute& b) {
    if (a.luid != b.luid) return a.luid < b.luid;
    if (a.nextHop.unmap() != b.nextHop.unmap()) return a.nextHop.unmap() < b.nextHop.unmap();
    if (a.routeMetric != b.routeMetric) return a.routeMetric < b.routeMetric;
    return guidValue::fromText(a.networkGUID) < guidValue::fromText(b.networkGUID);
  });
  return result;
}

namespace {

base::Error restoreReverse(const std::vector<defaultRoute>& routes) {
  std::vector<base::Error> errs;
  for (auto it = routes.rbegin(); it != routes.rend(); ++it)
    errs.push_back(disableKillSwitchChecked(*it));
  return base::join(errs);
}

// The defaults left after the deletes that stop the barrier: all of them,
// or, when newcomers are the next look's, those of the snapshot.
std::vector<defaultRoute> stuckAfterDelete(std::vector<defaultRoute> left,
                                           const std::vector<defaultRoute>& snapshot,
                                           bool leaveNewcomers) {
  if (!leaveNewcomers) return left;
  std::erase_if(left, [&](const defaultRoute& l) {
    bool newcomer = std::none_of(snapshot.begin(), snapshot.end(), [&](const defaultRoute& s) {
      return sameDefaultRouteIdentity(s, l);
    });
    if (newcomer)
      diagnosticLogf(
          "IPv4 default route appeared during the kill switch's delete; interface_luid=%v "
          "next_hop=%s behavior=left_to_next_look",
          l.luid, l.nextHop.unmap().String());
    return newcomer;
  });
  return left;
}

base::Result<std::vector<defaultRoute>> deleteSnapshot(const std::vector<defaultRoute>& snapshot,
                                                       interfaceLUID excludedLUID,
                                                       bool leaveNewcomers) {
  auto ops = ipHelper();
  std::vector<defaultRoute> deleted;
  for (const auto& r : snapshot) {
    base::Error err =
        ops->deleteForwardEntry(routeRow(r.luid, ipv4Default(), r.nextHop.unmap(), 0));
    if (routeAlreadyGone(err)) {
      diagnosticLogf(
          "IPv4 default route already gone before its delete; interface_luid=%v next_hop=%s "
          "ownership=none",
          r.luid, r.nextHop.unmap().String());
      continue;
    }
    if (err) {
      base::Error blockErr =
          base::errorf("не удалось заблокировать IPv4-маршрут интерфейса %d: %w", r.luid, err);
      base::Error rollbackErr = restoreReverse(deleted);
      if (!rollbackErr) return blockErr;
      return base::join(blockErr,
                        base::errorf("%w: восстановление частично удалённых IPv4-маршрутов: %v",
                                     errTunnelCleanupIncomplete, rollbackErr));
    }
    deleted.push_back(r);
  }
  auto left = getPhysicalDefaultRoutesV4Except(excludedLUID);
  if (!left) {
    base::Error rollbackErr = restoreReverse(deleted);
    if (!rollbackErr) return left.error();
    return base::join(left.error(),
                      base::errorf("%w: восстановление IPv4 после ошибки проверки: %v",
                                   errTunnelCleanupIncomplete, rollbackErr));
  }
  const std::vector<defaultRoute> stuck = stuckAfterDelete(*left, snapshot, leaveNewcomers);
  if (!stuck.empty()) {
    base::Error postErr =
        base::errorf("IPv4 Kill Switch не применён: осталось физических маршрутов по умолчанию: %d",
                     static_cast<uint64_t>(stuck.size()));
    base::Error rollbackErr = restoreReverse(deleted);
    if (!rollbackErr) return postErr;
    return base::join(postErr, base::errorf("%w: восстановление IPv4 после ошибки постусловия: %v",
                                            errTunnelCleanupIncomplete, rollbackErr));
  }
  return deleted;
}

}  // namespace

base::Result<std::vector<defaultRoute>> deleteIPv4DefaultRouteSnapshotExcept(
    const std::vector<defaultRoute>& snapshot, interfaceLUID excludedLUID) {
  return deleteSnapshot(snapshot, excludedLUID, false);
}

base::Result<std::vector<defaultRoute>> deleteIPv4DefaultRouteSnapshotLeavingNewcomers(
    const std::vector<defaultRoute>& snapshot, interfaceLUID excludedLUID) {
  return deleteSnapshot(snapshot, excludedLUID, true);
}

base::Error applyIPv4DefaultRouteSnapshotExcept(const std::vector<defaultRoute>& snapshot,
                                                interfaceLUID excludedLUID) {
  return deleteIPv4DefaultRouteSnapshotExcept(snapshot, excludedLUID).error();
}

base::Error disableKillSwitchChecked(const defaultRoute& route) {
  const base::ipAddress nextHop = route.nextHop.unmap();
  std::string recorded(base::trimSpace(route.networkGUID));
  if (recorded.empty())
    return base::errorf(
        "IPv4 route restore cannot prove network ownership for interface %d and gateway %s: "
        "recorded network identity is missing",
        route.luid, nextHop.String());
  auto ops = ipHelper();
  auto row = ops->ifRow(route.luid);
  if (!row) {
    if (isScopedLeakMissingInterfaceError(row.error())) {
      diagnosticLogf(
          "IPv4 route restore skipped; interface_luid=%v reason=interface_removed "
          "ownership=released",
          route.luid);
      return {};
    }
    return base::errorf("проверка IPv4-интерфейса перед восстановлением: %w", row.error());
  }
  std::string current = normalizedNetworkGUID(row->NetworkGuid);
  if (current.empty())
    return base::errorf(
        "IPv4 route restore cannot prove current network ownership for interface %d and gateway %s",
        route.luid, nextHop.String());
  if (!sameProvenNetwork(recorded, current)) {
    diagnosticLogf(
        "IPv4 route restore skipped; interface_luid=%v next_hop=%s reason=network_identity_changed "
        "recorded_network=%q current_network=%q ownership=released",
        route.luid, nextHop.String(), recorded, current);
    return {};
  }
  trustDecision trust = trustedDefaultRouteUpstreamInterface(&*row);
  if (!trust.trusted)
    return ambiguousDefaultRouteInterfaceError("IPv4 restore", route.luid, &*row, trust.reason);
  base::Error err =
      ops->createForwardEntry(routeRow(route.luid, ipv4Default(), nextHop, route.routeMetric));
  if (base::is(err, base::winError(win::ERROR_OBJECT_ALREADY_EXISTS))) return {};
  return err;
}

base::Error restorePhysicalDefaultRoutesV4(const std::vector<defaultRoute>& routes) {
  return restoreReverse(routes);
}

std::vector<base::ipAddress> physicalIPv4DNS(const defaultRoute& route) {
  auto servers = ipHelper()->adapterDNSServers(route.luid);
  std::vector<base::ipAddress> found;
  if (!servers) {
    diagnosticLogf("physical DNS lookup failed; interface_luid=%v error=%v", route.luid,
                   servers.error());
  } else {
    found = std::move(*servers);
  }
  std::vector<base::ipAddress> kept;
  for (const auto& s : found) {
    base::ipAddress a = s.unmap();
    if (!a.is4() || a.isUnspecified() || a.isLoopback() || a.isMulticast()) continue;
    if (std::find(kept.begin(), kept.end(), a) == kept.end()) kept.push_back(a);
  }
  base::ipAddress gw = route.nextHop.unmap();
  if (kept.empty() && gw.is4() && !gw.isUnspecified()) {
    diagnosticLogf("physical DNS absent in adapter settings; using router gateway=%s", gw.String());
    return {gw};
  }
  return kept;
}

}  // namespace tessaline
