// Interface rows, IP-interface rows and the identity conversions.
#include <linux/if.h>
#include <linux/rtnetlink.h>

#include <cstdlib>
#include <cstring>

#include "platform/winsim/adapter_discards.h"
#include "platform/winsim/crash_points.h"
#include "platform/winsim/net_internal.h"

namespace winsim::net {

// Answers the IP Helper calls that read, list and change interfaces and that convert between
// index, LUID, GUID and alias. Each query takes a fresh View through loadView, finds its record
// there and builds the Windows row from the record together with its kernel link.
// SetIpInterfaceEntry is the one writer: it works inside changeView, applies MTU, metric and
// default-route changes to the kernel and the record, and posts change events once that has
// succeeded. Argument checks come before the View is loaded, and output parameters of the table
// and conversion calls are cleared before the lookup.
uint32_t automaticMetric(const IfRecord& rec) {
  if (rec.type == win::IF_TYPE_SOFTWARE_LOOPBACK) return 75;
  if (rec.type == win::IF_TYPE_PROP_VIRTUAL) return 5;
  // Either the type or the physical medium marks a wireless adapter, so one recorded with the
  // Ethernet type but the 802.11 medium gets 35, not 25.
  if (rec.type == win::IF_TYPE_IEEE80211 ||
      rec.physicalMedium == win::NdisPhysicalMediumNative802_11)
    return 35;
  if (rec.type == win::IF_TYPE_TUNNEL) return 50;
  return 25;
}

// Decides whether an interface has a row for the family at all; callers treat false as the
// interface not being there. IPv6 goes by the kernel link's disable flag, IPv4 by the record's
// unbound flag, and AF_UNSPEC gives false for kernel-backed records.
bool hasFamily(const IfRecord& rec, const View& v, int family) {
  if (rec.isVirtual) return family == AF_INET6;  // Teredo carries IPv6 only
  if (rec.teredoLink && family != AF_INET6) return false;
  if (family == AF_INET6) {
    const Link* l = v.link(rec);
    return !l || !l->ipv6Disabled;
  }
  return family == AF_INET && !rec.ipv4Unbound;
}

namespace {

// Clears the whole row first, so a caller must take any LUID or index it needs from the row before
// calling. Fields not set below stay zero.
void fillIfRow(const IfRecord& rec, const View& v, win::MIB_IF_ROW2& row) {
  std::memset(&row, 0, sizeof row);
  const Link* l = v.link(rec);
  bool up = isUp(rec, v);
  row.InterfaceLuid.Value = rec.luid;
  row.InterfaceIndex = rec.ifindex;
  parseGuid(rec.guid, row.InterfaceGuid);
  copyWide(row.Alias, win::IF_MAX_STRING_SIZE + 1, rec.alias);
  copyWide(row.Description, win::IF_MAX_STRING_SIZE + 1, rec.description);
  if (l) {
    // The row holds a fixed-size address array, so a longer hardware address is cut to fit.
    size_t n = std::min(l->mac.size(), win::IF_MAX_PHYS_ADDRESS_LENGTH);
    row.PhysicalAddressLength = static_cast<win::ULONG>(n);
    // A link without a hardware address (TUN) has no bytes to copy, and an
    // empty vector's data() may be null.
    if (n) {
      std::memcpy(row.PhysicalAddress, l->mac.data(), n);
      std::memcpy(row.PermanentPhysicalAddress, l->mac.data(), n);
    }
  }
  // A record without a kernel link reports the MTU kept in the host state.
  row.Mtu = l ? l->mtu : rec.virtualMtu;
  row.Type = rec.type;
  row.TunnelType = static_cast<win::TUNNEL_TYPE>(rec.tunnelType);
  row.MediaType = static_cast<win::NDIS_MEDIUM>(rec.mediaType);
  row.PhysicalMediumType = static_cast<win::NDIS_PHYSICAL_MEDIUM>(rec.physicalMedium);
  row.AccessType = static_cast<win::NET_IF_ACCESS_TYPE>(rec.accessType);
  row.DirectionType = win::NET_IF_DIRECTION_SENDRECEIVE;
  row.InterfaceAndOperStatusFlags.HardwareInterface = rec.hardware;
  row.InterfaceAndOperStatusFlags.FilterInterface = rec.filter;
  row.InterfaceAndOperStatusFlags.EndPointInterface = rec.endpoint;
  row.InterfaceAndOperStatusFlags.ConnectorPresent = rec.hardware;
  row.InterfaceAndOperStatusFlags.NotMediaConnected = !up;
  row.OperStatus = up ? win::IfOperStatusUp : win::IfOperStatusDown;
  // Administrative and operational state can differ: a link with IFF_UP but not IFF_RUNNING shows
  // as enabled, yet down and disconnected.
  bool adminUp = l ? (l->flags & IFF_UP) != 0 : rec.connected;
  row.AdminStatus = adminUp ? win::NET_IF_ADMIN_STATUS_UP : win::NET_IF_ADMIN_STATUS_DOWN;
  row.MediaConnectState = up ? win::MediaConnectStateConnected : win::MediaConnectStateDisconnected;
  // An empty string means no network and leaves the zero GUID from the memset.
  if (!rec.networkGuid.empty()) parseGuid(rec.networkGuid, row.NetworkGuid);
  row.ConnectionType = win::NET_IF_CONNECTION_DEDICATED;
  row.TransmitLinkSpeed = row.ReceiveLinkSpeed = 1000000000ull;
  if (rec.wintun) {
    AdapterDiscards d = adapterDiscards(rec.luid);
    row.OutDiscards = d.outbound;
    row.InDiscards = d.inbound;
  }
}

// A nonzero LUID wins and the index is then ignored, even if the LUID matches nothing.
const IfRecord* findRow(const View& v, const win::NET_LUID& luid, win::NET_IFINDEX index) {
  return luid.Value ? v.byLuid(luid.Value) : v.byIndex(index);
}

// Moves the kernel routes of an interface to the new interface metric, each
// keeping its own route metric. Each nexthop is re-read before it moves, as
// moving one rewrites the multipath entry it shared with others.
win::DWORD reprioritise(const IfRecord& rec, int family, uint32_t oldMetric, uint32_t newMetric) {
  std::vector<Route> before;
  if (int e = nlDumpRoutes(family, before)) return errnoToWin(e);
  for (auto& r : before) {
    // Routes the kernel created itself were not given a priority built from the interface metric,
    // so they stay put.
    if (r.oif != static_cast<int>(rec.ifindex) || r.protocol == RTPROT_KERNEL) continue;
    // A priority below the old interface metric cannot contain it and is taken whole as the
    // route's own metric, which also avoids unsigned wrap-around: priority 10 with metrics 25 to 5
    // becomes 15.
    uint32_t own = r.priority >= oldMetric ? r.priority - oldMetric : r.priority;
    std::vector<Route> now;
    if (int e = nlDumpRoutes(family, now)) return errnoToWin(e);
    // Finds the same nexthop in the fresh dump. If it has gone in the meantime nothing matches and
    // the loop moves on without an error.
    for (auto& cur : now) {
      if (cur.oif != r.oif || cur.priority != r.priority || cur.dstLength != r.dstLength ||
          !(cur.dst == r.dst) || !(cur.gateway == r.gateway))
        continue;
      if (int e = nlMoveNexthop(cur, own + newMetric)) return errnoToWin(e);
      break;
    }
  }
  return 0;
}

}  // namespace

// Builds the row from the record, taking per-family values where they are kept and fixed ones
// elsewhere. It does not check that the interface has the family; callers use hasFamily first.
void fillIpInterfaceRow(const IfRecord& rec, const View& v, int family,
                        win::MIB_IPINTERFACE_ROW& row) {
  std::memset(&row, 0, sizeof row);
  const Link* l = v.link(rec);
  row.Family = winFamily(family);
  row.InterfaceLuid.Value = rec.luid;
  row.InterfaceIndex = rec.ifindex;
  row.MaxReassemblySize = 65535;
  row.UseAutomaticMetric = family == AF_INET6 ? rec.autoMetric6 : rec.autoMetric4;
  row.UseNeighborUnreachabilityDetection = family == AF_INET6;
  row.RouterDiscoveryBehavior =
      family == AF_INET6 ? win::RouterDiscoveryEnabled : win::RouterDiscoveryDhcp;
  row.DadTransmits = 1;
  row.BaseReachableTime = 30000;
  row.RetransmitTime = 1000;
  row.PathMtuDiscoveryTimeout = 600000;
  row.LinkLocalAddressBehavior =
      family == AF_INET6 ? win::LinkLocalAlwaysOn : win::LinkLocalDelayed;
  row.LinkLocalAddressTimeout = 10000;
  for (auto& z : row.ZoneIndices) z = rec.ifindex;
  row.SitePrefixLength = family == AF_INET6 ? 64 : 0;
  row.Metric = interfaceMetric(rec, family);
  unsigned linkMtu = l ? l->mtu : rec.virtualMtu;
  // IPv6 can carry an MTU of its own, with 0 meaning it follows the link. With a link MTU of 1500
  // and mtu6 at 1400, the IPv6 row says 1400 and the IPv4 row 1500.
  row.NlMtu = family == AF_INET6 && rec.mtu6 ? rec.mtu6 : linkMtu;
  row.Connected = isUp(rec, v);
  // Only broadcast interfaces claim neighbour and router discovery; loopback and point-to-point
  // ones do not.
  row.SupportsNeighborDiscovery = rec.accessType == win::NET_IF_ACCESS_BROADCAST;
  row.SupportsRouterDiscovery = row.SupportsNeighborDiscovery;
  row.ReachableTime = 30000;
  row.DisableDefaultRoutes = family == AF_INET6 && rec.disableDefaultRoutes6;
}

}  // namespace winsim::net

namespace win {

using namespace winsim::net;

NETIO_STATUS GetIfEntry2(PMIB_IF_ROW2 Row) {
  if (!Row) return ERROR_INVALID_PARAMETER;
  if (DWORD f = faultHit("GetIfEntry2")) return f;
  View v;
  if (DWORD e = loadView(v)) return e;
  // The row is both input and output: its LUID or index selects the record, and filling it then
  // overwrites everything.
  const IfRecord* rec = findRow(v, Row->InterfaceLuid, Row->InterfaceIndex);
  if (!rec) return ERROR_FILE_NOT_FOUND;
  fillIfRow(*rec, v, *Row);
  return ERROR_SUCCESS;
}

NETIO_STATUS GetIfTable2(PMIB_IF_TABLE2* Table) {
  if (!Table) return ERROR_INVALID_PARAMETER;
  *Table = nullptr;
  if (DWORD f = faultHit("GetIfTable2")) return f;
  View v;
  if (DWORD e = loadView(v)) return e;
  size_t n = v.ifs.size();
  // Header and rows share one block. Room for at least one row is kept even for an empty table,
  // and NumEntries carries the true count.
  auto* t = static_cast<MIB_IF_TABLE2*>(std::calloc(
      1, offsetof(MIB_IF_TABLE2, Table) + std::max<size_t>(n, 1) * sizeof(MIB_IF_ROW2)));
  if (!t) return ERROR_NOT_ENOUGH_MEMORY;
  t->NumEntries = static_cast<ULONG>(n);
  MIB_IF_ROW2* rows = t->Table;
  for (size_t i = 0; i < n; ++i) fillIfRow(v.ifs[i], v, rows[i]);
  *Table = t;
  return ERROR_SUCCESS;
}

// Prepares a row for SetIpInterfaceEntry, where an NlMtu of 0xFFFFFFFF means leave as is. The
// other fields are not neutral: setting a row fresh from here turns the automatic metric on and,
// for IPv6, clears DisableDefaultRoutes.
void InitializeIpInterfaceEntry(PMIB_IPINTERFACE_ROW Row) {
  std::memset(Row, 0, sizeof *Row);
  Row->UseAutomaticMetric = TRUE;
  Row->Metric = 0xFFFFFFFF;
  Row->NlMtu = 0xFFFFFFFF;
}

NETIO_STATUS GetIpInterfaceEntry(PMIB_IPINTERFACE_ROW Row) {
  if (!Row) return ERROR_INVALID_PARAMETER;
  int family = normFamily(Row->Family);
  if (family != AF_INET && family != AF_INET6) return ERROR_INVALID_PARAMETER;
  if (DWORD f = faultHit("GetIpInterfaceEntry")) return f;
  View v;
  if (DWORD e = loadView(v)) return e;
  const IfRecord* rec = findRow(v, Row->InterfaceLuid, Row->InterfaceIndex);
  // An interface that exists but lacks the family gives the same ERROR_NOT_FOUND as an unknown
  // one.
  if (!rec || !hasFamily(*rec, v, family)) return ERROR_NOT_FOUND;
  ADDRESS_FAMILY asked = Row->Family;  // 23 stays 23 for a caller that spelt it so
  fillIpInterfaceRow(*rec, v, family, *Row);
  Row->Family = asked;
  return ERROR_SUCCESS;
}

NETIO_STATUS GetIpInterfaceTable(ADDRESS_FAMILY Family, PMIB_IPINTERFACE_TABLE* Table) {
  if (!Table) return ERROR_INVALID_PARAMETER;
  *Table = nullptr;
  int family = normFamily(Family);
  if (family < 0) return ERROR_INVALID_PARAMETER;
  View v;
  if (DWORD e = loadView(v)) return e;
  // The number of rows is known only after filtering by family, so they are gathered here before
  // the single block is allocated.
  std::vector<MIB_IPINTERFACE_ROW> rows;
  // IPv4 rows come first, then IPv6, each by ascending interface index. With AF_UNSPEC, two links
  // that have both families give four rows.
  for (int f : {AF_INET, AF_INET6}) {
    if (family != AF_UNSPEC && family != f) continue;
    for (auto& rec : v.ifs) {
      if (!hasFamily(rec, v, f)) continue;
      rows.emplace_back();
      fillIpInterfaceRow(rec, v, f, rows.back());
    }
  }
  auto* t = static_cast<MIB_IPINTERFACE_TABLE*>(
      std::calloc(1, offsetof(MIB_IPINTERFACE_TABLE, Table) +
                         std::max<size_t>(rows.size(), 1) * sizeof(MIB_IPINTERFACE_ROW)));
  if (!t) return ERROR_NOT_ENOUGH_MEMORY;
  t->NumEntries = static_cast<ULONG>(rows.size());
  MIB_IPINTERFACE_ROW* out = t->Table;
  for (size_t i = 0; i < rows.size(); ++i) out[i] = rows[i];
  *Table = t;
  return ERROR_SUCCESS;
}

// Changes are made inside changeView so that the record is read, altered and saved under the host
// lock. An error returned from the callback leaves the stored records as they were.
NETIO_STATUS SetIpInterfaceEntry(PMIB_IPINTERFACE_ROW Row) {
  if (!Row) return ERROR_INVALID_PARAMETER;
  int family = normFamily(Row->Family);
  if (family != AF_INET && family != AF_INET6) return ERROR_INVALID_PARAMETER;
  winsim::crashpoint::Scope crash("SetIpInterfaceEntry",
                                  winsim::crashpoint::ipInterfaceSummary(Row));
  if (crash.withoutEffect()) return ERROR_SUCCESS;
  if (DWORD f = faultHit("SetIpInterfaceEntry")) return f;
  uint64_t luid = 0;
  bool routesChanged = false;
  // Filled inside the callback but kept outside it, because the event is posted only after the
  // change has been saved.
  MIB_IPFORWARD_ROW2 teredoRow{};
  DWORD code = changeView([&](View& v) -> DWORD {
    const IfRecord* found = findRow(v, Row->InterfaceLuid, Row->InterfaceIndex);
    if (!found || !hasFamily(*found, v, family)) return ERROR_NOT_FOUND;
    // findRow returns a const pointer, but the element belongs to the non-const View. Editing it
    // in place is what makes runView save the change.
    IfRecord& rec = const_cast<IfRecord&>(*found);
    // The caller may have named the interface by index alone, so the LUID for the event is taken
    // from the record.
    luid = rec.luid;
    const Link* l = v.link(rec);
    // MTU.
    if (Row->NlMtu != 0xFFFFFFFF && Row->NlMtu != 0) {
      // 1280 is the smallest MTU IPv6 allows on a link. The limits are checked before anything is
      // altered.
      if (family == AF_INET6 && Row->NlMtu < 1280) return ERROR_INVALID_PARAMETER;
      if (family == AF_INET && Row->NlMtu < 576) return ERROR_INVALID_PARAMETER;
      if (rec.isVirtual) {
        rec.virtualMtu = Row->NlMtu;
      } else if (family == AF_INET) {
        // IPv4 has no MTU of its own: setting it changes the kernel link, and with it the IPv6
        // value whenever mtu6 is 0.
        if (l && l->mtu != Row->NlMtu) {
          if (int e = nlSetLinkMtu(l->index, Row->NlMtu)) return errnoToWin(e);
        }
      } else {
        // The IPv6 MTU may narrow the link's but not exceed it.
        if (l && Row->NlMtu > l->mtu) return ERROR_INVALID_PARAMETER;
        // A row written back as read keeps following the link's MTU.
        unsigned reported = rec.mtu6 ? rec.mtu6 : (l ? l->mtu : rec.virtualMtu);
        // With a 1500 link and mtu6 at 0, writing 1500 leaves 0 in place, while writing 1400
        // stores 1400.
        if (Row->NlMtu != reported) rec.mtu6 = Row->NlMtu;
      }
    }
    // Metric.
    uint32_t& metric = family == AF_INET6 ? rec.metric6 : rec.metric4;
    bool& automatic = family == AF_INET6 ? rec.autoMetric6 : rec.autoMetric4;
    // The automatic flag overrides any Metric in the row: an Ethernet interface sent with the flag
    // on and Metric 10 gets 25.
    uint32_t want = Row->UseAutomaticMetric ? automaticMetric(rec) : Row->Metric;
    // With the flag off, 0xFFFFFFFF keeps the current number and merely stops it being automatic.
    if (!Row->UseAutomaticMetric && Row->Metric == 0xFFFFFFFF) want = metric;
    if (want != metric && !rec.isVirtual) {
      // Kernel routes move before the record takes the new metric, because the old one is needed
      // to work out each route's own part. Virtual interfaces have no kernel routes to move.
      if (DWORD e = reprioritise(rec, family, metric, want)) return e;
    }
    metric = want;
    automatic = Row->UseAutomaticMetric != 0;
    // The default-route gate.
    if (family == AF_INET6) {
      bool disable = Row->DisableDefaultRoutes != 0;
      // A connected virtual interface has its default route in host state only, so its coming or
      // going must be announced from here. The route is read before the flag changes, as a closed
      // gate hides it.
      if (disable != rec.disableDefaultRoutes6 && rec.isVirtual && rec.connected &&
          !rec.teredoNextHop.empty()) {
        std::vector<HostRoute> routes;
        if (readRoutes(v, AF_INET6, routes) == 0)
          for (auto& hr : routes)
            if (hr.rec->luid == rec.luid && hr.route.dstLength == 0)
              fillRouteRow(hr.route, rec, teredoRow);
        routesChanged = true;
      }
      // Must be set before syncTeredoRoute, which decides from the record whether the kernel route
      // should exist.
      rec.disableDefaultRoutes6 = disable;
      // The Teredo link's kernel default follows the flag in this same call.
      if (DWORD e = syncTeredoRoute(rec, v)) return e;
      if (routesChanged && !disable) {
        // Reopened: the row to announce is the one now visible.
        std::vector<HostRoute> routes;
        if (readRoutes(v, AF_INET6, routes) == 0)
          for (auto& hr : routes)
            if (hr.rec->luid == rec.luid && hr.route.dstLength == 0)
              fillRouteRow(hr.route, rec, teredoRow);
      }
    }
    return 0;
  });
  // Nothing is announced for a refused or unsaved change.
  if (code) return code;
  if (routesChanged)
    postRouteEvent(Row->DisableDefaultRoutes ? LocalEvent::routeDeleted : LocalEvent::routeAdded,
                   teredoRow);
  // Posted after every successful call, even when the row matched what was already set.
  postInterfaceEvent(luid, family);
  return crash.result(ERROR_SUCCESS);
}

// The output is zeroed first, so an unknown index leaves a LUID of 0 along with
// ERROR_FILE_NOT_FOUND.
NETIO_STATUS ConvertInterfaceIndexToLuid(NET_IFINDEX InterfaceIndex, PNET_LUID InterfaceLuid) {
  if (!InterfaceLuid) return ERROR_INVALID_PARAMETER;
  InterfaceLuid->Value = 0;
  if (DWORD f = faultHit("ConvertInterfaceIndexToLuid")) return f;
  View v;
  if (DWORD e = loadView(v)) return e;
  const IfRecord* rec = v.byIndex(InterfaceIndex);
  if (!rec) return ERROR_FILE_NOT_FOUND;
  InterfaceLuid->Value = rec->luid;
  return ERROR_SUCCESS;
}

// Looks the index up in the records; it is not encoded in the LUID, whose own index part is a
// per-type counter.
NETIO_STATUS ConvertInterfaceLuidToIndex(const NET_LUID* InterfaceLuid,
                                         PNET_IFINDEX InterfaceIndex) {
  if (!InterfaceLuid || !InterfaceIndex) return ERROR_INVALID_PARAMETER;
  *InterfaceIndex = 0;
  View v;
  if (DWORD e = loadView(v)) return e;
  const IfRecord* rec = v.byLuid(InterfaceLuid->Value);
  if (!rec) return ERROR_FILE_NOT_FOUND;
  *InterfaceIndex = rec->ifindex;
  return ERROR_SUCCESS;
}

NETIO_STATUS ConvertInterfaceLuidToGuid(const NET_LUID* InterfaceLuid, GUID* InterfaceGuid) {
  if (!InterfaceLuid || !InterfaceGuid) return ERROR_INVALID_PARAMETER;
  *InterfaceGuid = GUID{};
  if (DWORD f = faultHit("ConvertInterfaceLuidToGuid")) return f;
  View v;
  if (DWORD e = loadView(v)) return e;
  const IfRecord* rec = v.byLuid(InterfaceLuid->Value);
  if (!rec) return ERROR_FILE_NOT_FOUND;
  // The output was already set to the zero GUID, and the stored text is parsed over it.
  parseGuid(rec->guid, *InterfaceGuid);
  return ERROR_SUCCESS;
}

NETIO_STATUS ConvertInterfaceGuidToLuid(const GUID* InterfaceGuid, PNET_LUID InterfaceLuid) {
  if (!InterfaceGuid || !InterfaceLuid) return ERROR_INVALID_PARAMETER;
  InterfaceLuid->Value = 0;
  if (DWORD f = faultHit("ConvertInterfaceGuidToLuid")) return f;
  View v;
  if (DWORD e = loadView(v)) return e;
  // byGuid takes text, so the GUID is formatted here and parsed again there.
  const IfRecord* rec = v.byGuid(guidString(*InterfaceGuid));
  if (!rec) return ERROR_FILE_NOT_FOUND;
  InterfaceLuid->Value = rec->luid;
  return ERROR_SUCCESS;
}

NETIO_STATUS ConvertInterfaceLuidToAlias(const NET_LUID* InterfaceLuid, PWSTR InterfaceAlias,
                                         SIZE_T Length) {
  if (!InterfaceLuid || !InterfaceAlias || Length == 0) return ERROR_INVALID_PARAMETER;
  View v;
  if (DWORD e = loadView(v)) return e;
  const IfRecord* rec = v.byLuid(InterfaceLuid->Value);
  if (!rec) return ERROR_FILE_NOT_FOUND;
  std::u16string w = wide(rec->alias);
  // Length counts characters including the terminator: an alias of four characters needs 5. A
  // buffer that is too short is left untouched.
  if (w.size() + 1 > Length) return ERROR_NOT_ENOUGH_MEMORY;
  for (size_t i = 0; i < w.size(); ++i) InterfaceAlias[i] = w[i];
  InterfaceAlias[w.size()] = 0;
  return ERROR_SUCCESS;
}

NETIO_STATUS ConvertInterfaceAliasToLuid(PCWSTR InterfaceAlias, PNET_LUID InterfaceLuid) {
  if (!InterfaceAlias || !InterfaceLuid) return ERROR_INVALID_PARAMETER;
  InterfaceLuid->Value = 0;
  View v;
  if (DWORD e = loadView(v)) return e;
  const IfRecord* rec = v.byAlias(InterfaceAlias);
  // An unknown alias gives ERROR_INVALID_PARAMETER, unlike the other conversions, which give
  // ERROR_FILE_NOT_FOUND.
  if (!rec) return ERROR_INVALID_PARAMETER;
  InterfaceLuid->Value = rec->luid;
  return ERROR_SUCCESS;
}

}  // namespace win
