// GetAdaptersAddresses: the adapter list with addresses, name servers and
// gateways, laid out in the caller's buffer as Windows does.
#include <algorithm>
#include <cctype>
#include <cstring>

#include "platform/winsim/call_faults.h"
#include "platform/winsim/net_internal.h"
#include "platform/winsim/net_registry.h"

namespace winsim::net {
namespace {

// Hands out aligned pieces of the caller's buffer; past its end it keeps
// counting and hands out a scratch area, so one pass both fills and sizes.
class Arena {
 public:
  Arena(void* base, size_t capacity) : base_(static_cast<uint8_t*>(base)), cap_(capacity) {}

  template <class T>
  T* alloc(size_t count = 1) {
    size_t size = sizeof(T) * count;
    used_ = (used_ + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);
    size_t off = used_;
    used_ += size;
    void* p;
    if (base_ && used_ <= cap_) {
      p = base_ + off;
    } else {
      static thread_local std::vector<uint8_t> scratch(1 << 16);
      p = scratch.data();
    }
    std::memset(p, 0, size);
    return static_cast<T*>(p);
  }

  size_t used() const { return used_; }
  bool fits() const { return base_ && used_ <= cap_; }

 private:
  uint8_t* base_;
  size_t cap_;
  size_t used_ = 0;
};

win::PWCHAR wideIn(Arena& a, const std::string& s) {
  std::u16string w = wide(s);
  auto* p = a.alloc<win::WCHAR>(w.size() + 1);
  std::memcpy(p, w.data(), w.size() * sizeof(win::WCHAR));
  return p;
}

win::SOCKET_ADDRESS sockaddrIn(Arena& a, const IpAddr& ip, uint32_t scope = 0) {
  win::SOCKET_ADDRESS out{};
  if (ip.family == AF_INET) {
    auto* sa = a.alloc<win::SOCKADDR_IN>();
    sa->sin_family = AF_INET;
    std::memcpy(&sa->sin_addr, ip.b.data(), 4);
    out.lpSockaddr = reinterpret_cast<win::LPSOCKADDR>(sa);
    out.iSockaddrLength = sizeof(win::SOCKADDR_IN);
  } else {
    auto* sa = a.alloc<win::SOCKADDR_IN6>();
    sa->sin6_family = win::AF_INET6_WINDOWS;
    std::memcpy(sa->sin6_addr.u.Byte, ip.b.data(), 16);
    sa->sin6_scope_id = scope;
    out.lpSockaddr = reinterpret_cast<win::LPSOCKADDR>(sa);
    out.iSockaddrLength = sizeof(win::SOCKADDR_IN6);
  }
  return out;
}

std::vector<std::string> nameServers(const IfRecord& rec, int family) {
  if (dnsServersHidden(rec.luid, family)) return {};
  // The registry's NameServer is what Windows reports; it may have been
  // written directly rather than through SetInterfaceDnsSettings.
  auto reg = registry::readNameServers(rec, family);
  const auto& statics = reg ? *reg : (family == AF_INET6 ? rec.dns6 : rec.dns4);
  if (!statics.empty()) return statics;
  return family == AF_INET6 ? rec.dhcpDns6 : rec.dhcpDns4;
}

}  // namespace
}  // namespace winsim::net

namespace win {

using namespace winsim::net;

ULONG GetAdaptersAddresses(ULONG Family, ULONG Flags, PVOID Reserved,
                           PIP_ADAPTER_ADDRESSES AdapterAddresses, PULONG SizePointer) {
  if (!SizePointer) return ERROR_INVALID_PARAMETER;
  int family = normFamily(Family);
  if (family < 0) return ERROR_INVALID_PARAMETER;
  if (DWORD f = faultHit("GetAdaptersAddresses")) return f;
  View v;
  if (DWORD e = loadView(v)) return e;
  std::vector<Addr> addrs4, addrs6;
  if (int e = nlDumpAddrs(AF_INET, addrs4)) return errnoToWin(e);
  if (int e = nlDumpAddrs(AF_INET6, addrs6)) return errnoToWin(e);
  std::vector<HostRoute> routes;
  if (Flags & GAA_FLAG_INCLUDE_GATEWAYS) {
    if (DWORD e = readRoutes(v, family, routes)) return e;
  }

  Arena arena(AdapterAddresses, AdapterAddresses ? *SizePointer : 0);
  IP_ADAPTER_ADDRESSES* prev = nullptr;
  size_t count = 0;
  for (const IfRecord& rec : v.ifs) {
    bool has4 = hasFamily(rec, v, AF_INET), has6 = hasFamily(rec, v, AF_INET6);
    if ((family == AF_INET && !has4) || (family == AF_INET6 && !has6)) continue;
    const Link* l = v.link(rec);
    auto* ad = arena.alloc<IP_ADAPTER_ADDRESSES>();
    ++count;
    if (prev) {
      prev->Next = ad;
    }
    prev = ad;
    ad->Length = sizeof(IP_ADAPTER_ADDRESSES);
    ad->IfIndex = has4 ? rec.ifindex : 0;
    ad->Ipv6IfIndex = has6 ? rec.ifindex : 0;
    std::string name = rec.guid;
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    auto* an = arena.alloc<char>(name.size() + 1);
    std::memcpy(an, name.data(), name.size());
    ad->AdapterName = an;
    ad->Description = wideIn(arena, rec.description);
    ad->FriendlyName = wideIn(arena, (Flags & GAA_FLAG_SKIP_FRIENDLY_NAME) ? "" : rec.alias);
    ad->DnsSuffix = wideIn(arena, "");
    if (l) {
      size_t n = std::min(l->mac.size(), MAX_ADAPTER_ADDRESS_LENGTH);
      // No hardware address (TUN): an empty vector's data() may be null.
      if (n) std::memcpy(ad->PhysicalAddress, l->mac.data(), n);
      ad->PhysicalAddressLength = static_cast<ULONG>(n);
    }
    ad->Flags = (has4 ? IP_ADAPTER_IPV4_ENABLED : 0) | (has6 ? IP_ADAPTER_IPV6_ENABLED : 0) |
                (rec.dhcpDns4.empty() ? 0 : IP_ADAPTER_DHCP_ENABLED);
    ad->Mtu = l ? l->mtu : rec.virtualMtu;
    ad->IfType = rec.type;
    ad->OperStatus = isUp(rec, v) ? IfOperStatusUp : IfOperStatusDown;
    for (auto& z : ad->ZoneIndices) z = rec.ifindex;
    ad->TransmitLinkSpeed = ad->ReceiveLinkSpeed = 1000000000ull;
    ad->Ipv4Metric = rec.metric4;
    ad->Ipv6Metric = rec.metric6;
    ad->Luid.Value = rec.luid;
    if (!rec.networkGuid.empty()) parseGuid(rec.networkGuid, ad->NetworkGuid);
    ad->ConnectionType = NET_IF_CONNECTION_DEDICATED;
    ad->TunnelType = static_cast<TUNNEL_TYPE>(rec.tunnelType);

    if (!(Flags & GAA_FLAG_SKIP_UNICAST)) {
      IP_ADAPTER_UNICAST_ADDRESS* last = nullptr;
      for (int f : {AF_INET, AF_INET6}) {
        if (family != AF_UNSPEC && family != f) continue;
        for (const Addr& a : f == AF_INET ? addrs4 : addrs6) {
          if (rec.isVirtual || a.index != static_cast<int>(rec.ifindex)) continue;
          MIB_UNICASTIPADDRESS_ROW row;
          fillAddressRow(a, rec, row);
          auto* u = arena.alloc<IP_ADAPTER_UNICAST_ADDRESS>();
          u->Length = sizeof(IP_ADAPTER_UNICAST_ADDRESS);
          u->Address = sockaddrIn(arena, a.addr, row.ScopeId.Value);
          u->PrefixOrigin = row.PrefixOrigin;
          u->SuffixOrigin = row.SuffixOrigin;
          u->DadState = row.DadState;
          u->ValidLifetime = row.ValidLifetime;
          u->PreferredLifetime = row.PreferredLifetime;
          u->LeaseLifetime = row.ValidLifetime;
          u->OnLinkPrefixLength = row.OnLinkPrefixLength;
          (last ? last->Next : ad->FirstUnicastAddress) = u;
          last = u;
        }
      }
    }
    if (!(Flags & GAA_FLAG_SKIP_DNS_SERVER)) {
      IP_ADAPTER_DNS_SERVER_ADDRESS* last = nullptr;
      for (int f : {AF_INET, AF_INET6}) {
        if (family != AF_UNSPEC && family != f) continue;
        for (const std::string& s : nameServers(rec, f)) {
          auto ip = IpAddr::parse(s);
          if (!ip) continue;
          auto* d = arena.alloc<IP_ADAPTER_DNS_SERVER_ADDRESS>();
          d->Length = sizeof(IP_ADAPTER_DNS_SERVER_ADDRESS);
          d->Address = sockaddrIn(arena, *ip);
          (last ? last->Next : ad->FirstDnsServerAddress) = d;
          last = d;
        }
      }
    }
    if (Flags & GAA_FLAG_INCLUDE_GATEWAYS) {
      IP_ADAPTER_GATEWAY_ADDRESS* last = nullptr;
      for (auto& hr : routes) {
        if (hr.rec->luid != rec.luid || hr.route.dstLength != 0 || !hr.route.gateway.valid())
          continue;
        auto* g = arena.alloc<IP_ADAPTER_GATEWAY_ADDRESS>();
        g->Length = sizeof(IP_ADAPTER_GATEWAY_ADDRESS);
        g->Address = sockaddrIn(arena, hr.route.gateway);
        (last ? last->Next : ad->FirstGatewayAddress) = g;
        last = g;
      }
    }
  }
  if (count == 0) return ERROR_NO_DATA;
  if (!arena.fits()) {
    *SizePointer = static_cast<ULONG>(arena.used());
    return ERROR_BUFFER_OVERFLOW;
  }
  return ERROR_SUCCESS;
}

}  // namespace win
