// Routes of the simulated host: the kernel's main table, with the Windows
// route metric and interface metric told apart (the kernel priority is
// their sum), and the host-only routes of virtual interfaces (Teredo).
#include <linux/rtnetlink.h>

#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/winsim/crash_points.h"
#include "platform/winsim/net_internal.h"

namespace winsim::net {
namespace {

uint32_t routeMetricOf(const Route& r, const IfRecord& rec) {
  uint32_t ifm = interfaceMetric(rec, r.dst.family);
  return r.priority >= ifm ? r.priority - ifm : r.priority;
}

IpAddr zeroOf(int family) {
  IpAddr z;
  z.family = family;
  return z;
}

}  // namespace

uint32_t kernelPriority(uint32_t routeMetric, const IfRecord& rec, int family) {
  uint64_t sum = uint64_t{routeMetric} + interfaceMetric(rec, family);
  return sum > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                    : static_cast<uint32_t>(sum);
}

void fillRouteRow(const Route& r, const IfRecord& rec, win::MIB_IPFORWARD_ROW2& row) {
  std::memset(&row, 0, sizeof row);
  row.InterfaceLuid.Value = rec.luid;
  row.InterfaceIndex = rec.ifindex;
  toSockaddr(masked(r.dst, r.dstLength), row.DestinationPrefix.Prefix);
  row.DestinationPrefix.PrefixLength = static_cast<win::UINT8>(r.dstLength);
  toSockaddr(r.gateway.valid() ? r.gateway : zeroOf(r.dst.family), row.NextHop);
  row.ValidLifetime = win::INFINITE_LIFETIME;
  row.PreferredLifetime = win::INFINITE_LIFETIME;
  row.Metric = routeMetricOf(r, rec);
  row.Protocol = r.protocol == RTPROT_KERNEL ? win::RouteProtocolLocal : win::RouteProtocolNetMgmt;
  row.Loopback = rec.type == win::IF_TYPE_SOFTWARE_LOOPBACK || r.type == RTN_LOCAL;
  row.AutoconfigureAddress = win::TRUE;
  row.Publish = win::FALSE;
  row.Immortal = win::FALSE;
  row.Origin = r.protocol == RTPROT_KERNEL ? win::NlroWellKnown : win::NlroManual;
  if (r.protocol == RTPROT_RA) {
    // Learned from a router advertisement (ICMPv6): it lives as long as the
    // router's lifetime says, counted down.
    row.Protocol = win::RouteProtocolIcmp;
    row.Origin = win::NlroRouterAdvertisement;
  }
  if (r.expires) row.ValidLifetime = row.PreferredLifetime = r.expires;
}

// Every route of the family as the host shows it: kernel routes of known
// interfaces, then the host-only routes.

win::DWORD readRoutes(const View& v, int family, std::vector<HostRoute>& out) {
  out.clear();
  for (int f : {AF_INET, AF_INET6}) {
    if (family != AF_UNSPEC && family != f) continue;
    std::vector<Route> routes;
    if (int e = nlDumpRoutes(f, routes)) return errnoToWin(e);
    for (auto& r : routes) {
      const IfRecord* rec = v.byIndex(static_cast<uint32_t>(r.oif));
      if (rec && !rec->isVirtual) out.push_back({r, rec});
    }
    if (f != AF_INET6) continue;
    for (auto& rec : v.ifs) {
      if (!rec.isVirtual || !rec.connected || rec.disableDefaultRoutes6 ||
          rec.teredoNextHop.empty())
        continue;
      auto nh = IpAddr::parse(rec.teredoNextHop);
      if (!nh || nh->family != AF_INET6) continue;
      Route r;
      r.dst = zeroOf(AF_INET6);
      r.dstLength = 0;
      r.gateway = *nh;
      r.oif = static_cast<int>(rec.ifindex);
      r.priority = kernelPriority(rec.teredoRouteMetric, rec, AF_INET6);
      r.protocol = RTPROT_STATIC;
      out.push_back({r, &rec});
    }
  }
  return 0;
}

namespace {

struct RowKey {
  const IfRecord* rec = nullptr;
  IpAddr dst;
  int length = 0;
  IpAddr nextHop;
};

// The row's interface, masked destination and next hop; 87 or 1168 on bad input.
win::DWORD rowKey(const View& v, const win::MIB_IPFORWARD_ROW2& row, RowKey& key) {
  if (!fromSockaddr(row.DestinationPrefix.Prefix, key.dst)) return win::ERROR_INVALID_PARAMETER;
  key.length = row.DestinationPrefix.PrefixLength;
  if (key.length > key.dst.bits()) return win::ERROR_INVALID_PARAMETER;
  key.dst = masked(key.dst, key.length);
  if (!fromSockaddr(row.NextHop, key.nextHop) || row.NextHop.si_family == AF_UNSPEC)
    key.nextHop = zeroOf(key.dst.family);
  if (key.nextHop.family != key.dst.family) return win::ERROR_INVALID_PARAMETER;
  key.rec =
      row.InterfaceLuid.Value ? v.byLuid(row.InterfaceLuid.Value) : v.byIndex(row.InterfaceIndex);
  if (!key.rec) return win::ERROR_NOT_FOUND;
  return 0;
}

bool sameRoute(const HostRoute& hr, const RowKey& k) {
  if (hr.rec != k.rec || hr.route.dst.family != k.dst.family || hr.route.dstLength != k.length)
    return false;
  if (!(masked(hr.route.dst, hr.route.dstLength) == k.dst)) return false;
  IpAddr gw = hr.route.gateway.valid() ? hr.route.gateway : zeroOf(k.dst.family);
  return gw == k.nextHop;
}

template <class Table>
Table* allocTable(size_t rows, size_t rowSize) {
  size_t size = offsetof(Table, Table) + std::max<size_t>(rows, 1) * rowSize;
  auto* t = static_cast<Table*>(std::calloc(1, size));
  return t;
}

}  // namespace

}  // namespace winsim::net

namespace win {

using namespace winsim::net;

void InitializeIpForwardEntry(PMIB_IPFORWARD_ROW2 Row) {
  std::memset(Row, 0, sizeof *Row);
  Row->ValidLifetime = INFINITE_LIFETIME;
  Row->PreferredLifetime = INFINITE_LIFETIME;
  Row->Protocol = MIB_IPPROTO_NETMGMT;
  Row->Origin = NlroManual;
  Row->AutoconfigureAddress = win::TRUE;
  Row->SitePrefixLength = 0;
}

NETIO_STATUS GetIpForwardTable2(ADDRESS_FAMILY Family, PMIB_IPFORWARD_TABLE2* Table) {
  if (!Table) return ERROR_INVALID_PARAMETER;
  *Table = nullptr;
  int family = normFamily(Family);
  if (family < 0) return ERROR_INVALID_PARAMETER;
  if (DWORD f = faultHit("GetIpForwardTable2")) return f;
  View v;
  if (DWORD e = loadView(v)) return e;
  std::vector<HostRoute> routes;
  if (DWORD e = readRoutes(v, family, routes)) return e;
  auto* t = allocTable<MIB_IPFORWARD_TABLE2>(routes.size(), sizeof(MIB_IPFORWARD_ROW2));
  if (!t) return ERROR_NOT_ENOUGH_MEMORY;
  t->NumEntries = static_cast<ULONG>(routes.size());
  MIB_IPFORWARD_ROW2* rows = t->Table;
  for (size_t i = 0; i < routes.size(); ++i) fillRouteRow(routes[i].route, *routes[i].rec, rows[i]);
  *Table = t;
  return ERROR_SUCCESS;
}

NETIO_STATUS GetIpForwardEntry2(PMIB_IPFORWARD_ROW2 Row) {
  if (!Row) return ERROR_INVALID_PARAMETER;
  if (DWORD f = faultHit("GetIpForwardEntry2")) return f;
  View v;
  if (DWORD e = loadView(v)) return e;
  RowKey key;
  if (DWORD e = rowKey(v, *Row, key)) return e;
  std::vector<HostRoute> routes;
  if (DWORD e = readRoutes(v, key.dst.family, routes)) return e;
  for (auto& hr : routes) {
    if (!sameRoute(hr, key)) continue;
    fillRouteRow(hr.route, *hr.rec, *Row);
    return ERROR_SUCCESS;
  }
  return ERROR_NOT_FOUND;
}

NETIO_STATUS CreateIpForwardEntry2(const MIB_IPFORWARD_ROW2* Row) {
  if (!Row) return ERROR_INVALID_PARAMETER;
  winsim::crashpoint::Scope crash("CreateIpForwardEntry2", winsim::crashpoint::routeSummary(Row));
  if (DWORD f = faultHit("CreateIpForwardEntry2")) return f;
  DWORD code = changeView([&](View& v) -> DWORD {
    RowKey key;
    if (DWORD e = rowKey(v, *Row, key)) return e;
    if (key.rec->isVirtual) return ERROR_NOT_SUPPORTED;
    if (key.dst.family == AF_INET && !hasFamily(*key.rec, v, AF_INET)) return ERROR_NOT_FOUND;
    std::vector<HostRoute> routes;
    if (DWORD e = readRoutes(v, key.dst.family, routes)) return e;
    for (auto& hr : routes)
      if (sameRoute(hr, key)) return ERROR_OBJECT_ALREADY_EXISTS;
    Route r;
    r.dst = key.dst;
    r.dstLength = key.length;
    if (!key.nextHop.isZero()) r.gateway = key.nextHop;
    r.oif = static_cast<int>(key.rec->ifindex);
    r.priority = kernelPriority(Row->Metric, *key.rec, key.dst.family);
    r.protocol = RTPROT_STATIC;
    return errnoToWin(nlAddRoute(r));
  });
  return code;
}

NETIO_STATUS DeleteIpForwardEntry2(const MIB_IPFORWARD_ROW2* Row) {
  if (!Row) return ERROR_INVALID_PARAMETER;
  winsim::crashpoint::Scope crash("DeleteIpForwardEntry2", winsim::crashpoint::routeSummary(Row));
  if (DWORD f = faultHit("DeleteIpForwardEntry2")) return f;
  std::vector<MIB_IPFORWARD_ROW2> removedVirtual;
  DWORD code = changeView([&](View& v) -> DWORD {
    RowKey key;
    if (DWORD e = rowKey(v, *Row, key)) return e;
    std::vector<HostRoute> routes;
    if (DWORD e = readRoutes(v, key.dst.family, routes)) return e;
    for (auto& hr : routes) {
      if (!sameRoute(hr, key)) continue;
      if (hr.rec->isVirtual) {
        MIB_IPFORWARD_ROW2 row;
        fillRouteRow(hr.route, *hr.rec, row);
        removedVirtual.push_back(row);
        for (auto& rec : v.ifs)
          if (rec.luid == hr.rec->luid && !routeShouldReappear(hr.route, rec.luid))
            rec.teredoNextHop.clear();
        return 0;
      }
      if (int e = nlDelNexthop(hr.route)) return errnoToWin(e);
      if (routeShouldReappear(hr.route, hr.rec->luid)) {
        nlAddRoute(hr.route);
      } else if (hr.rec->teredoLink && hr.route.dstLength == 0) {
        // A deleted Teredo default stays gone, as the host-only one does.
        for (auto& rec : v.ifs)
          if (rec.luid == hr.rec->luid) rec.teredoNextHop.clear();
      }
      return 0;
    }
    return ERROR_NOT_FOUND;
  });
  for (auto& row : removedVirtual) postRouteEvent(LocalEvent::routeDeleted, row);
  return code;
}

NETIO_STATUS GetBestRoute2(NET_LUID* InterfaceLuid, NET_IFINDEX InterfaceIndex,
                           const SOCKADDR_INET* SourceAddress,
                           const SOCKADDR_INET* DestinationAddress, ULONG AddressSortOptions,
                           PMIB_IPFORWARD_ROW2 BestRoute, SOCKADDR_INET* BestSourceAddress) {
  if (!DestinationAddress || !BestRoute || !BestSourceAddress) return ERROR_INVALID_PARAMETER;
  if (DWORD f = faultHit("GetBestRoute2")) return f;
  IpAddr dst;
  if (!fromSockaddr(*DestinationAddress, dst)) return ERROR_INVALID_PARAMETER;
  View v;
  if (DWORD e = loadView(v)) return e;
  int oif = 0;
  if (InterfaceLuid && InterfaceLuid->Value) {
    const IfRecord* rec = v.byLuid(InterfaceLuid->Value);
    if (!rec) return ERROR_NOT_FOUND;
    oif = static_cast<int>(rec->ifindex);
  } else if (InterfaceIndex) {
    if (!v.byIndex(InterfaceIndex)) return ERROR_NOT_FOUND;
    oif = static_cast<int>(InterfaceIndex);
  }
  // The kernel's own lookup: once for the path and source, once for the entry it matched.
  Route path, entry;
  if (int e = nlGetRoute(dst, oif, false, path)) return errnoToWin(e);
  if (int e = nlGetRoute(dst, oif, true, entry)) return errnoToWin(e);
  if (!entry.oif) entry.oif = path.oif;
  const IfRecord* rec = v.byIndex(static_cast<uint32_t>(entry.oif));
  if (!rec) return ERROR_NOT_FOUND;
  fillRouteRow(entry, *rec, *BestRoute);
  IpAddr src = path.prefsrc;
  if (!src.valid()) {
    std::vector<Addr> addrs;
    if (nlDumpAddrs(dst.family, addrs) == 0)
      for (auto& a : addrs)
        if (a.index == entry.oif) {
          src = a.addr;
          break;
        }
  }
  if (src.valid()) {
    toSockaddr(src, *BestSourceAddress);
  } else {
    std::memset(BestSourceAddress, 0, sizeof *BestSourceAddress);
  }
  return ERROR_SUCCESS;
}

}  // namespace win

namespace winsim::net {

win::DWORD routeThrough(int oif, const IpAddr& dst) {
  if (win::DWORD g = guard()) return g;
  Route entry;
  return errnoToWin(nlGetRoute(dst, oif, true, entry));
}

}  // namespace winsim::net

namespace win {

using namespace winsim::net;

DWORD GetBestInterfaceEx(SOCKADDR* pDestAddr, PDWORD pdwBestIfIndex) {
  if (!pDestAddr || !pdwBestIfIndex) return ERROR_INVALID_PARAMETER;
  if (DWORD f = faultHit("GetBestInterfaceEx")) return f;
  SOCKADDR_INET sa{};
  int family = normFamily(pDestAddr->sa_family);
  if (family == AF_INET) {
    std::memcpy(&sa.Ipv4, pDestAddr, sizeof(SOCKADDR_IN));
  } else if (family == AF_INET6) {
    std::memcpy(&sa.Ipv6, pDestAddr, sizeof(SOCKADDR_IN6));
  } else {
    return ERROR_INVALID_PARAMETER;
  }
  IpAddr dst;
  if (!fromSockaddr(sa, dst)) return ERROR_INVALID_PARAMETER;
  if (DWORD g = guard()) return g;
  Route path;
  if (int e = nlGetRoute(dst, 0, false, path)) return errnoToWin(e);
  *pdwBestIfIndex = static_cast<DWORD>(path.oif);
  return ERROR_SUCCESS;
}

void FreeMibTable(PVOID Memory) {
  std::free(Memory);
}

}  // namespace win
