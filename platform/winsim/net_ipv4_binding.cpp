// IPv4 unbound from an adapter: a host flag with its kernel effect, the
// link's IPv4 addresses and routes gone.
#include <cerrno>
#include <vector>

#include "platform/winsim/net_admin.h"
#include "platform/winsim/net_internal.h"

namespace winsim::netadmin {
namespace {

win::DWORD removeIpv4(int index) {
  std::vector<net::Route> routes;
  if (int e = net::nlDumpRoutes(AF_INET, routes)) return net::errnoToWin(e);
  for (auto& r : routes)
    if (r.oif == index)
      if (int e = net::nlDelNexthop(r); e && e != ESRCH) return net::errnoToWin(e);
  std::vector<net::Addr> addrs;
  if (int e = net::nlDumpAddrs(AF_INET, addrs)) return net::errnoToWin(e);
  for (auto& a : addrs)
    if (a.index == index)
      if (int e = net::nlDelAddr(a); e && e != EADDRNOTAVAIL) return net::errnoToWin(e);
  return 0;
}

}  // namespace

base::Error setIpv4Unbound(uint64_t luid, bool unbound) {
  win::DWORD code = net::changeView([&](net::View& v) -> win::DWORD {
    for (auto& r : v.ifs) {
      if (r.luid != luid) continue;
      if (r.isVirtual || r.teredoLink) return win::ERROR_NOT_SUPPORTED;
      r.ipv4Unbound = unbound;
      return unbound ? removeIpv4(static_cast<int>(r.ifindex)) : 0;
    }
    return win::ERROR_NOT_FOUND;
  });
  if (code) return base::wrap("set IPv4 binding", base::winError(code));
  net::postInterfaceEvent(luid, AF_INET);
  return base::Error();
}

}  // namespace winsim::netadmin
