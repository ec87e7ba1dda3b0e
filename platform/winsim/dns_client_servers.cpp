// Which servers the DNS client asks, and when: the up adapters' servers as
// GetAdaptersAddresses reports them (static, else DHCP), each kept only
// when the adapter has a route to it.
#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/win/iphlpapi.h"
#include "platform/win/netioapi.h"
#include "platform/winsim/dns_client.h"

namespace winsim::dns {
namespace {

struct AdapterServers {
  uint32_t metric = 0;
  std::vector<Target> targets;
};

bool isLoopback(const net::IpAddr& a) {
  if (a.family == AF_INET) return a.b[0] == 127;
  static const uint8_t one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return a.family == AF_INET6 && std::memcmp(a.b.data(), one, 16) == 0;
}

bool fromSocketAddress(const win::SOCKET_ADDRESS& sa, net::IpAddr& out) {
  if (!sa.lpSockaddr) return false;
  win::SOCKADDR_INET in{};
  size_t n = std::min(sizeof in, static_cast<size_t>(sa.iSockaddrLength));
  std::memcpy(&in, sa.lpSockaddr, n);
  return net::fromSockaddr(in, out);
}

// The adapter reaches the server when the route lookup restricted to it
// finds one; a loopback server is reached over loopback.
std::optional<Target> reach(const win::IP_ADAPTER_ADDRESSES& ad, const net::IpAddr& server) {
  if (isLoopback(server)) return Target{server, 0};
  win::NET_LUID luid = ad.Luid;
  win::SOCKADDR_INET dst{}, src{};
  net::toSockaddr(server, dst);
  win::MIB_IPFORWARD_ROW2 row{};
  if (win::GetBestRoute2(&luid, 0, nullptr, &dst, 0, &row, &src) != win::ERROR_SUCCESS)
    return std::nullopt;
  uint32_t ifindex = server.family == AF_INET ? ad.IfIndex : ad.Ipv6IfIndex;
  if (ifindex == 0) return std::nullopt;
  return Target{server, ifindex};
}

win::DWORD readAdapters(std::vector<uint8_t>& buf) {
  win::ULONG size = 16 * 1024;
  for (int attempt = 0; attempt < 4; ++attempt) {
    buf.assign(size, 0);
    win::ULONG r = win::GetAdaptersAddresses(
        0, win::GAA_FLAG_SKIP_ANYCAST | win::GAA_FLAG_SKIP_MULTICAST, nullptr,
        reinterpret_cast<win::PIP_ADAPTER_ADDRESSES>(buf.data()), &size);
    if (r != win::ERROR_BUFFER_OVERFLOW) return r;
  }
  return win::ERROR_BUFFER_OVERFLOW;
}

void addUnique(std::vector<Target>& wave, const Target& t) {
  if (std::find(wave.begin(), wave.end(), t) == wave.end()) wave.push_back(t);
}

}  // namespace

win::DWORD planQueries(Plan& out) {
  out.waves.clear();
  std::vector<uint8_t> buf;
  win::DWORD r = readAdapters(buf);
  if (r == win::ERROR_NO_DATA) return 0;
  if (r != win::ERROR_SUCCESS) return r;
  std::vector<AdapterServers> adapters;
  for (auto* ad = reinterpret_cast<win::PIP_ADAPTER_ADDRESSES>(buf.data()); ad; ad = ad->Next) {
    if (ad->OperStatus != win::IfOperStatusUp || ad->IfType == win::IF_TYPE_SOFTWARE_LOOPBACK)
      continue;
    AdapterServers a;
    for (auto* d = ad->FirstDnsServerAddress; d; d = d->Next) {
      net::IpAddr server;
      if (!fromSocketAddress(d->Address, server)) continue;
      if (auto t = reach(*ad, server)) addUnique(a.targets, *t);
    }
    if (a.targets.empty()) continue;
    a.metric = a.targets.front().server.family == AF_INET ? ad->Ipv4Metric : ad->Ipv6Metric;
    adapters.push_back(std::move(a));
  }
  if (adapters.empty()) return 0;
  std::stable_sort(
      adapters.begin(), adapters.end(),
      [](const AdapterServers& x, const AdapterServers& y) { return x.metric < y.metric; });
  std::vector<Target> first{adapters.front().targets.front()}, firsts, all;
  for (const AdapterServers& a : adapters) {
    addUnique(firsts, a.targets.front());
    for (const Target& t : a.targets) addUnique(all, t);
  }
  out.waves = {first, firsts, all};
  return 0;
}

}  // namespace winsim::dns
