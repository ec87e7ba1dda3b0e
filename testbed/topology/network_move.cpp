#include "testbed/topology/network_move.h"

#include <linux/rtnetlink.h>
#include <net/if.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "platform/winsim/net_admin.h"
#include "platform/winsim/net_internal.h"
#include "testbed/topology/child_process.h"

namespace tessaline::testbed {
namespace {

base::Error defaultRouteRow(uint64_t luid, const std::string& gateway,
                            win::MIB_IPFORWARD_ROW2& row) {
  win::InitializeIpForwardEntry(&row);
  row.InterfaceLuid.Value = luid;
  auto gw = winsim::net::IpAddr::parse(gateway);
  if (!gw) return base::errorf("bad gateway %q", gateway);
  winsim::net::IpAddr any;
  any.family = gw->family;
  winsim::net::toSockaddr(any, row.DestinationPrefix.Prefix);
  row.DestinationPrefix.PrefixLength = 0;
  row.NextHop = sockaddrOf(gateway);
  return base::Error();
}

// Both ends of the link are set straight in the kernel, as DHCP and the
// ISP's router would; the host's routes keep its own conventions (a
// static-protocol route at the interface metric, as a route of metric 0 made
// through the host is). An address already there, or already gone, is no error.
base::Error linkAddress(int index, const std::string& address, int prefixLength, bool add) {
  auto ip = winsim::net::IpAddr::parse(address);
  if (!ip) return base::errorf("bad address %q", address);
  winsim::net::Addr a;
  a.index = index;
  a.addr = *ip;
  a.prefixLength = prefixLength ? prefixLength : ip->bits();
  if (!add) {
    std::vector<winsim::net::Addr> addrs;
    if (int e = winsim::net::nlDumpAddrs(ip->family, addrs))
      return base::errorf("addresses: %s", std::strerror(e));
    bool present = false;
    for (auto& x : addrs)
      if (x.index == index && x.addr == *ip) {
        a = x;
        present = true;
      }
    if (!present) return base::Error();
  }
  int e = add ? winsim::net::nlAddAddr(a) : winsim::net::nlDelAddr(a);
  if (e && !(add && e == EEXIST))
    return base::errorf("%s address %s: %s", add ? "add" : "delete", address, std::strerror(e));
  return base::Error();
}

base::Error deleteKernelDefaultRoutes(int index, const std::string& gateway) {
  auto gw = winsim::net::IpAddr::parse(gateway);
  if (!gw) return base::errorf("bad gateway %q", gateway);
  std::vector<winsim::net::Route> routes;
  if (int e = winsim::net::nlDumpRoutes(gw->family, routes))
    return base::errorf("routes: %s", std::strerror(e));
  for (auto& r : routes) {
    if (r.dstLength != 0 || r.oif != index || !(r.gateway == *gw)) continue;
    if (int e = winsim::net::nlDelNexthop(r))
      if (e != ESRCH)
        return base::errorf("delete default route via %s: %s", gateway, std::strerror(e));
  }
  return base::Error();
}

base::Error addKernelDefaultRoute(const winsim::net::IfRecord& rec, const std::string& gateway) {
  auto gw = winsim::net::IpAddr::parse(gateway);
  if (!gw) return base::errorf("bad gateway %q", gateway);
  winsim::net::Route r;
  r.dst.family = gw->family;
  r.dstLength = 0;
  r.gateway = *gw;
  r.oif = static_cast<int>(rec.ifindex);
  r.priority = winsim::net::interfaceMetric(rec, gw->family);
  r.protocol = RTPROT_STATIC;
  int e = winsim::net::nlAddRoute(r);
  if (e && e != EEXIST) return base::errorf("default route via %s: %s", gateway, std::strerror(e));
  return base::Error();
}

}  // namespace

win::SOCKADDR_INET sockaddrOf(const std::string& text) {
  win::SOCKADDR_INET sa{};
  if (auto a = winsim::net::IpAddr::parse(text)) winsim::net::toSockaddr(*a, sa);
  return sa;
}

base::Error addDefaultRoute(uint64_t luid, const std::string& gateway, uint32_t metric) {
  win::MIB_IPFORWARD_ROW2 row;
  if (base::Error err = defaultRouteRow(luid, gateway, row)) return err;
  row.Metric = metric;
  win::DWORD code = win::CreateIpForwardEntry2(&row);
  if (code && code != win::ERROR_OBJECT_ALREADY_EXISTS)
    return base::wrap(base::sprintf("default route via %s", gateway), base::winError(code));
  return base::Error();
}

base::Error addIspAddress(const std::string& peer, const std::string& address, int prefixLength) {
  int index = static_cast<int>(::if_nametoindex(peer.c_str()));
  if (index == 0) return base::errorf("ISP link %s: %s", peer, std::strerror(errno));
  return linkAddress(index, address, prefixLength, true);
}

base::Error readdressIspSide(const std::string& peer, const PhysicalNetwork* from,
                             const PhysicalNetwork& to) {
  int index = static_cast<int>(::if_nametoindex(peer.c_str()));
  if (index == 0) return base::errorf("ISP link %s: %s", peer, std::strerror(errno));
  // The new subnet is served before the old one goes, so the link is never
  // without a router address.
  if (base::Error e = linkAddress(index, to.gateway4, to.prefix4, true)) return e;
  if (!to.gateway6.empty())
    if (base::Error e = linkAddress(index, to.gateway6, 64, true)) return e;
  if (!from) return base::Error();
  if (from->gateway4 != to.gateway4)
    if (base::Error e = linkAddress(index, from->gateway4, from->prefix4, false)) return e;
  if (!from->gateway6.empty() && from->gateway6 != to.gateway6)
    if (base::Error e = linkAddress(index, from->gateway6, 64, false)) return e;
  return base::Error();
}

base::Error moveHostAdapter(uint64_t luid, const PhysicalNetwork* from, const PhysicalNetwork& to) {
  winsim::net::View v;
  if (win::DWORD e = winsim::net::loadView(v)) return base::wrap("host view", base::winError(e));
  const winsim::net::IfRecord* rec = v.byLuid(luid);
  if (!rec || rec->isVirtual) return base::errorf("no adapter %d", luid);
  int index = static_cast<int>(rec->ifindex);
  if (from) {
    for (const std::string* gw : {&from->gateway4, &from->gateway6})
      if (!gw->empty())
        if (base::Error e = deleteKernelDefaultRoutes(index, *gw)) return e;
    for (const std::string* addr : {&from->address4, &from->address6})
      if (!addr->empty() && *addr != to.address4 && *addr != to.address6)
        if (base::Error e = linkAddress(index, *addr, 0, false)) return e;
  }
  if (base::Error e = linkAddress(index, to.address4, to.prefix4, true)) return e;
  if (!to.address6.empty())
    if (base::Error e = linkAddress(index, to.address6, 64, true)) return e;
  for (const std::string* gw : {&to.gateway4, &to.gateway6})
    if (!gw->empty())
      if (base::Error e = addKernelDefaultRoute(*rec, *gw)) return e;
  return winsim::netadmin::joinNetwork(luid, to.networkGuid, to.dhcpDns4);
}

base::Error answerPoolResolvers(const std::string& ispNamespace, const std::string& dnsAddress) {
  for (const char* proto : {"udp", "tcp"}) {
    std::vector<std::string> rule{
        "PREROUTING", "-d",   "198.51.100.0/24",  "-p",      proto, "--dport", "53",
        "-j",         "DNAT", "--to-destination", dnsAddress};
    std::vector<std::string> check{"ip",       "netns", "exec", ispNamespace,
                                   "iptables", "-t",    "nat",  "-C"};
    check.insert(check.end(), rule.begin(), rule.end());
    if (runCommand(check)) continue;
    std::vector<std::string> add{"ip",       "netns", "exec", ispNamespace,
                                 "iptables", "-t",    "nat",  "-A"};
    add.insert(add.end(), rule.begin(), rule.end());
    if (auto r = runCommand(add); !r) return base::wrap("answer pool resolvers", r.error());
  }
  return base::Error();
}

}  // namespace tessaline::testbed
