#include "vpn/client/cmd/tessaline/netconfig/netconfig_windows.h"

#include <cstring>
#include <mutex>

namespace tessaline {

const base::Error errTunnelCleanupIncomplete = base::newError("очистка VPN-туннеля не завершена");

void formatValue(std::string& out, const defaultRoute& r, const base::FormatSpec& spec) {
  base::fmtdetail::formatString(
      out, base::sprintf("{%d %s %d %s}", r.luid, r.nextHop.String(), r.routeMetric, r.networkGUID),
      spec);
}

bool isFamilyIPv6(unsigned family) {
  return family == win::AF_INET6;
}

base::ipAddress addressFromSockaddr(const win::SOCKADDR_INET& sa) {
  if (sa.si_family == win::AF_INET) {
    std::array<uint8_t, 4> b{};
    std::memcpy(b.data(), &sa.Ipv4.sin_addr, 4);
    return base::ipAddress::v4(b);
  }
  if (isFamilyIPv6(sa.si_family)) {
    std::array<uint8_t, 16> b{};
    std::memcpy(b.data(), &sa.Ipv6.sin6_addr, 16);
    return base::ipAddress::v6(b);
  }
  return {};
}

win::SOCKADDR_INET sockaddrFromAddress(const base::ipAddress& a) {
  win::SOCKADDR_INET sa;
  std::memset(&sa, 0, sizeof sa);
  if (a.is4()) {
    sa.Ipv4.sin_family = win::AF_INET;
    std::memcpy(&sa.Ipv4.sin_addr, a.bytes().data(), 4);
  } else if (a.is6()) {
    sa.Ipv6.sin6_family = win::AF_INET6;
    std::memcpy(&sa.Ipv6.sin6_addr, a.bytes().data(), 16);
  }
  return sa;
}

base::ipPrefix prefixFromWin(const win::IP_ADDRESS_PREFIX& p) {
  return base::ipPrefix(addressFromSockaddr(p.Prefix), p.PrefixLength);
}

win::IP_ADDRESS_PREFIX prefixToWin(const base::ipPrefix& p) {
  win::IP_ADDRESS_PREFIX out;
  std::memset(&out, 0, sizeof out);
  out.Prefix = sockaddrFromAddress(p.addr());
  out.PrefixLength = static_cast<win::UINT8>(p.isValid() ? p.bits() : 0);
  return out;
}

base::ipAddress addressFromSocketAddress(const win::SOCKET_ADDRESS& sa) {
  if (!sa.lpSockaddr) return {};
  win::SOCKADDR_INET inet;
  std::memset(&inet, 0, sizeof inet);
  size_t n = sa.iSockaddrLength > 0 ? static_cast<size_t>(sa.iSockaddrLength) : 0;
  std::memcpy(&inet, sa.lpSockaddr, std::min(n, sizeof inet));
  return addressFromSockaddr(inet);
}

base::Result<win::GUID> interfaceGUIDOfLUID(interfaceLUID luid) {
  win::NET_LUID l;
  l = luid.net();
  win::GUID g{};
  if (auto rc = win::ConvertInterfaceLuidToGuid(&l, &g)) return base::winError(rc);
  return g;
}

base::Error winStatus(uint32_t code) {
  if (code == 0) return {};
  return base::winError(code);
}

win::MIB_IPFORWARD_ROW2 routeRow(interfaceLUID luid, const base::ipPrefix& prefix,
                                 const base::ipAddress& nextHop, uint32_t metric) {
  win::MIB_IPFORWARD_ROW2 row;
  win::InitializeIpForwardEntry(&row);
  row.InterfaceLuid = luid.net();
  row.DestinationPrefix = prefixToWin(prefix);
  if (nextHop.isValid()) {
    row.NextHop = sockaddrFromAddress(nextHop);
  } else {
    std::memset(&row.NextHop, 0, sizeof row.NextHop);
    row.NextHop.si_family = prefix.addr().is6() ? win::AF_INET6 : win::AF_INET;
  }
  row.Metric = metric;
  return row;
}

namespace {

template <class Table, class Row>
std::vector<Row> rowsOf(Table* t) {
  std::vector<Row> rows;
  if (!t) return rows;
  rows.assign(t->Table, t->Table + t->NumEntries);
  win::FreeMibTable(t);
  return rows;
}

base::Result<std::vector<base::ipAddress>> systemAdapterDNSServers(interfaceLUID luid) {
  auto buf = adapterAddresses(win::GAA_FLAG_SKIP_ANYCAST | win::GAA_FLAG_SKIP_MULTICAST);
  if (!buf) return buf.error();
  std::vector<base::ipAddress> out;
  for (auto* a = firstAdapter(*buf); a; a = a->Next) {
    if (interfaceLUID(a->Luid) != luid) continue;
    for (auto* d = a->FirstDnsServerAddress; d; d = d->Next)
      out.push_back(addressFromSocketAddress(d->Address));
  }
  return out;
}

}  // namespace

base::Result<std::vector<uint64_t>> adapterAddresses(win::ULONG flags) {
  win::ULONG size = 16 * 1024;
  std::vector<uint64_t> buf;
  win::ULONG rc = 0;
  for (int attempt = 0; attempt < 4; ++attempt) {
    buf.assign(size / sizeof(uint64_t) + 1, 0);
    rc = win::GetAdaptersAddresses(win::AF_UNSPEC, flags, nullptr,
                                   reinterpret_cast<win::PIP_ADAPTER_ADDRESSES>(buf.data()), &size);
    if (rc != win::ERROR_BUFFER_OVERFLOW) break;
  }
  if (rc == win::ERROR_NO_DATA) return std::vector<uint64_t>{};
  if (rc != 0) return base::winError(rc);
  return buf;
}

ipHelperOps systemIPHelperOps() {
  ipHelperOps ops;
  ops.forwardTable =
      [](win::ADDRESS_FAMILY family) -> base::Result<std::vector<win::MIB_IPFORWARD_ROW2>> {
    win::PMIB_IPFORWARD_TABLE2 t = nullptr;
    if (auto rc = win::GetIpForwardTable2(family, &t)) return base::winError(rc);
    return rowsOf<win::MIB_IPFORWARD_TABLE2, win::MIB_IPFORWARD_ROW2>(t);
  };
  ops.deleteForwardEntry = [](const win::MIB_IPFORWARD_ROW2& key) -> base::Error {
    win::MIB_IPFORWARD_ROW2 row = key;
    if (auto rc = win::GetIpForwardEntry2(&row)) return base::winError(rc);
    return winStatus(win::DeleteIpForwardEntry2(&row));
  };
  ops.deleteForwardRow = [](const win::MIB_IPFORWARD_ROW2& row) {
    return winStatus(win::DeleteIpForwardEntry2(&row));
  };
  ops.createForwardEntry = [](const win::MIB_IPFORWARD_ROW2& row) {
    return winStatus(win::CreateIpForwardEntry2(&row));
  };
  ops.ifRow = [](interfaceLUID luid) -> base::Result<win::MIB_IF_ROW2> {
    win::MIB_IF_ROW2 row;
    std::memset(&row, 0, sizeof row);
    row.InterfaceLuid = luid.net();
    if (auto rc = win::GetIfEntry2(&row)) return base::winError(rc);
    return row;
  };
  ops.ipInterfaceRow = [](interfaceLUID luid,
                          win::ADDRESS_FAMILY family) -> base::Result<win::MIB_IPINTERFACE_ROW> {
    win::MIB_IPINTERFACE_ROW row;
    win::InitializeIpInterfaceEntry(&row);
    row.Family = family;
    row.InterfaceLuid = luid.net();
    if (auto rc = win::GetIpInterfaceEntry(&row)) return base::winError(rc);
    return row;
  };
  ops.setIpInterfaceRow = [](win::MIB_IPINTERFACE_ROW& row) {
    return winStatus(win::SetIpInterfaceEntry(&row));
  };
  ops.unicastAddressTable =
      [](win::ADDRESS_FAMILY family) -> base::Result<std::vector<win::MIB_UNICASTIPADDRESS_ROW>> {
    win::PMIB_UNICASTIPADDRESS_TABLE t = nullptr;
    if (auto rc = win::GetUnicastIpAddressTable(family, &t)) return base::winError(rc);
    return rowsOf<win::MIB_UNICASTIPADDRESS_TABLE, win::MIB_UNICASTIPADDRESS_ROW>(t);
  };
  ops.createUnicastAddress = [](const win::MIB_UNICASTIPADDRESS_ROW& row) {
    return winStatus(win::CreateUnicastIpAddressEntry(&row));
  };
  ops.deleteUnicastAddress = [](const win::MIB_UNICASTIPADDRESS_ROW& row) {
    return winStatus(win::DeleteUnicastIpAddressEntry(&row));
  };
  ops.adapterDNSServers = systemAdapterDNSServers;
  ops.luidToGUID = interfaceGUIDOfLUID;
  ops.guidToLUID = [](const win::GUID& iface) -> base::Result<interfaceLUID> {
    win::NET_LUID l;
    l.Value = 0;
    if (auto rc = win::ConvertInterfaceGuidToLuid(&iface, &l)) return base::winError(rc);
    return interfaceLUID(l);
  };
  ops.setInterfaceDnsSettings = [](const win::GUID& iface, bool ipv6, const std::u16string& servers,
                                   const std::u16string& searchList) {
    std::u16string ns = servers, sl = searchList;
    win::DNS_INTERFACE_SETTINGS s;
    std::memset(&s, 0, sizeof s);
    s.Version = win::DNS_INTERFACE_SETTINGS_VERSION1;
    s.Flags = win::DNS_SETTING_NAMESERVER | win::DNS_SETTING_SEARCHLIST;
    if (ipv6) s.Flags |= win::DNS_SETTING_IPV6;
    s.NameServer = ns.data();
    s.SearchList = sl.data();
    return winStatus(win::SetInterfaceDnsSettings(iface, &s));
  };
  return ops;
}

namespace {

std::mutex& opsMu() {
  static std::mutex mu;
  return mu;
}

std::shared_ptr<const ipHelperOps>& opsSlot() {
  static std::shared_ptr<const ipHelperOps> slot =
      std::make_shared<const ipHelperOps>(systemIPHelperOps());
  return slot;
}

}  // namespace

std::shared_ptr<const ipHelperOps> ipHelper() {
  std::lock_guard lock(opsMu());
  return opsSlot();
}

scopedIPHelperOps::scopedIPHelperOps(ipHelperOps ops) {
  std::lock_guard lock(opsMu());
  previous_ = opsSlot();
  opsSlot() = std::make_shared<const ipHelperOps>(std::move(ops));
}

scopedIPHelperOps::~scopedIPHelperOps() {
  std::lock_guard lock(opsMu());
  opsSlot() = previous_;
}

}  // namespace tessaline
