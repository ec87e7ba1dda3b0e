// Unicast addresses of the simulated host: the kernel's interface addresses.
#include <linux/if_addr.h>

#include <cstdlib>
#include <cstring>

#include "platform/winsim/crash_points.h"
#include "platform/winsim/net_internal.h"

namespace winsim::net {

void fillAddressRow(const Addr& a, const IfRecord& rec, win::MIB_UNICASTIPADDRESS_ROW& row) {
  std::memset(&row, 0, sizeof row);
  toSockaddr(a.addr, row.Address);
  row.InterfaceLuid.Value = rec.luid;
  row.InterfaceIndex = rec.ifindex;
  bool linkLocal = a.addr.family == AF_INET6 && a.addr.b[0] == 0xfe && (a.addr.b[1] & 0xc0) == 0x80;
  row.PrefixOrigin = linkLocal ? win::IpPrefixOriginWellKnown : win::IpPrefixOriginManual;
  row.SuffixOrigin = linkLocal ? win::IpSuffixOriginLinkLayerAddress : win::IpSuffixOriginManual;
  row.ValidLifetime = a.validLifetime;
  row.PreferredLifetime = a.preferredLifetime;
  row.OnLinkPrefixLength = static_cast<win::UINT8>(a.prefixLength);
  row.DadState = (a.flags & IFA_F_TENTATIVE)    ? win::IpDadStateTentative
                 : (a.flags & IFA_F_DADFAILED)  ? win::IpDadStateDuplicate
                 : (a.flags & IFA_F_DEPRECATED) ? win::IpDadStateDeprecated
                                                : win::IpDadStatePreferred;
  if (linkLocal) {
    row.ScopeId.Value = rec.ifindex;
    row.Address.Ipv6.sin6_scope_id = rec.ifindex;
  }
}

namespace {

// The interface a row names: by its LUID when set, else by its index.
const IfRecord* rowInterface(const View& v, const win::MIB_UNICASTIPADDRESS_ROW& row) {
  return row.InterfaceLuid.Value ? v.byLuid(row.InterfaceLuid.Value)
                                 : v.byIndex(row.InterfaceIndex);
}

win::DWORD readAddrs(const View& v, int family,
                     std::vector<std::pair<Addr, const IfRecord*>>& out) {
  out.clear();
  for (int f : {AF_INET, AF_INET6}) {
    if (family != AF_UNSPEC && family != f) continue;
    std::vector<Addr> addrs;
    if (int e = nlDumpAddrs(f, addrs)) return errnoToWin(e);
    for (auto& a : addrs) {
      const IfRecord* rec = v.byIndex(static_cast<uint32_t>(a.index));
      if (rec && !rec->isVirtual) out.emplace_back(a, rec);
    }
  }
  return 0;
}

}  // namespace
}  // namespace winsim::net

namespace win {

using namespace winsim::net;

void InitializeUnicastIpAddressEntry(PMIB_UNICASTIPADDRESS_ROW Row) {
  std::memset(Row, 0, sizeof *Row);
  Row->PrefixOrigin = IpPrefixOriginManual;
  Row->SuffixOrigin = IpSuffixOriginManual;
  Row->ValidLifetime = INFINITE_LIFETIME;
  Row->PreferredLifetime = INFINITE_LIFETIME;
  Row->OnLinkPrefixLength = 0xFF;
  Row->DadState = IpDadStatePreferred;
}

NETIO_STATUS GetUnicastIpAddressTable(ADDRESS_FAMILY Family, PMIB_UNICASTIPADDRESS_TABLE* Table) {
  if (!Table) return ERROR_INVALID_PARAMETER;
  *Table = nullptr;
  int family = normFamily(Family);
  if (family < 0) return ERROR_INVALID_PARAMETER;
  if (DWORD f = faultHit("GetUnicastIpAddressTable")) return f;
  View v;
  if (DWORD e = loadView(v)) return e;
  std::vector<std::pair<Addr, const IfRecord*>> addrs;
  if (DWORD e = readAddrs(v, family, addrs)) return e;
  auto* t = static_cast<MIB_UNICASTIPADDRESS_TABLE*>(
      std::calloc(1, offsetof(MIB_UNICASTIPADDRESS_TABLE, Table) +
                         std::max<size_t>(addrs.size(), 1) * sizeof(MIB_UNICASTIPADDRESS_ROW)));
  if (!t) return ERROR_NOT_ENOUGH_MEMORY;
  t->NumEntries = static_cast<ULONG>(addrs.size());
  MIB_UNICASTIPADDRESS_ROW* rows = t->Table;
  for (size_t i = 0; i < addrs.size(); ++i)
    fillAddressRow(addrs[i].first, *addrs[i].second, rows[i]);
  *Table = t;
  return ERROR_SUCCESS;
}

NETIO_STATUS GetUnicastIpAddressEntry(PMIB_UNICASTIPADDRESS_ROW Row) {
  if (!Row) return ERROR_INVALID_PARAMETER;
  IpAddr want;
  if (!fromSockaddr(Row->Address, want)) return ERROR_INVALID_PARAMETER;
  View v;
  if (DWORD e = loadView(v)) return e;
  const IfRecord* rec = rowInterface(v, *Row);
  if (!rec) return ERROR_NOT_FOUND;
  std::vector<std::pair<Addr, const IfRecord*>> addrs;
  if (DWORD e = readAddrs(v, want.family, addrs)) return e;
  for (auto& [a, r] : addrs)
    if (r == rec && a.addr == want) {
      fillAddressRow(a, *r, *Row);
      return ERROR_SUCCESS;
    }
  return ERROR_NOT_FOUND;
}

NETIO_STATUS CreateUnicastIpAddressEntry(const MIB_UNICASTIPADDRESS_ROW* Row) {
  if (!Row) return ERROR_INVALID_PARAMETER;
  IpAddr addr;
  if (!fromSockaddr(Row->Address, addr)) return ERROR_INVALID_PARAMETER;
  int length = Row->OnLinkPrefixLength == 0xFF ? addr.bits() : Row->OnLinkPrefixLength;
  if (length > addr.bits()) return ERROR_INVALID_PARAMETER;
  winsim::crashpoint::Scope crash("CreateUnicastIpAddressEntry",
                                  winsim::crashpoint::addressSummary(Row));
  if (DWORD f = faultHit("CreateUnicastIpAddressEntry")) return f;
  View v;
  if (DWORD e = loadView(v)) return e;
  const IfRecord* rec = rowInterface(v, *Row);
  if (!rec) return ERROR_NOT_FOUND;
  if (rec->isVirtual) return ERROR_NOT_SUPPORTED;
  if (addr.family == AF_INET && !hasFamily(*rec, v, AF_INET)) return ERROR_NOT_FOUND;
  std::vector<std::pair<Addr, const IfRecord*>> addrs;
  if (DWORD e = readAddrs(v, addr.family, addrs)) return e;
  for (auto& [a, r] : addrs)
    if (r == rec && a.addr == addr) return ERROR_OBJECT_ALREADY_EXISTS;
  Addr a;
  a.index = static_cast<int>(rec->ifindex);
  a.addr = addr;
  a.prefixLength = length;
  a.validLifetime = Row->ValidLifetime;
  a.preferredLifetime = Row->PreferredLifetime;
  return errnoToWin(nlAddAddr(a));
}

NETIO_STATUS DeleteUnicastIpAddressEntry(const MIB_UNICASTIPADDRESS_ROW* Row) {
  if (!Row) return ERROR_INVALID_PARAMETER;
  IpAddr addr;
  if (!fromSockaddr(Row->Address, addr)) return ERROR_INVALID_PARAMETER;
  winsim::crashpoint::Scope crash("DeleteUnicastIpAddressEntry",
                                  winsim::crashpoint::addressSummary(Row));
  if (DWORD f = faultHit("DeleteUnicastIpAddressEntry")) return f;
  View v;
  if (DWORD e = loadView(v)) return e;
  const IfRecord* rec = rowInterface(v, *Row);
  if (!rec) return ERROR_NOT_FOUND;
  std::vector<std::pair<Addr, const IfRecord*>> addrs;
  if (DWORD e = readAddrs(v, addr.family, addrs)) return e;
  for (auto& [a, r] : addrs)
    if (r == rec && a.addr == addr) return errnoToWin(nlDelAddr(a));
  return ERROR_NOT_FOUND;
}

}  // namespace win
