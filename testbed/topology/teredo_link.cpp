// The testbed's Teredo path: the internet host's IPv6, the relay in the ISP
// namespace and the client's Teredo interface on a persistent TUN with its
// pump. Only the relay carries the internet host's Teredo-prefix address
// (the ISP routes it for packets from the relay alone), so a packet reaches
// it only by leaving the client as UDP to port 3544; natively the ISP
// refuses the Teredo prefix.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "platform/win/iphlpapi.h"
#include "platform/winsim/net_admin.h"
#include "platform/winsim/net_internal.h"
#include "testbed/netstack-echo/tun_pump.h"
#include "testbed/topology/namespace_commands.h"
#include "testbed/topology/teredo_relay.h"
#include "testbed/topology/topology.h"

namespace tessaline::testbed {

namespace {

constexpr uint16_t kClientPort = 3545;
constexpr const char* kRelayTun = "trl0";
constexpr const char* kRelayTable = "3544";

base::Error ipAll(const std::string& ns, const std::vector<std::vector<std::string>>& cmds) {
  for (auto& c : cmds)
    if (base::Error e = ipIn(ns, c)) return e;
  return base::Error();
}

std::string text(const teredo::Ipv6& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET6, a.data(), buf, sizeof buf);
  return buf;
}

base::Result<teredo::Ipv4> ipv4(const std::string& t) {
  teredo::Ipv4 a{};
  if (::inet_pton(AF_INET, t.c_str(), a.data()) != 1) return base::errorf("bad IPv4 %q", t);
  return a;
}

// A non-blocking UDP socket bound in the calling thread's namespace.
base::Result<int> boundUdp(const teredo::Ipv4& address, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::errorf("UDP socket: %s", std::strerror(errno));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  std::memcpy(&sa.sin_addr, address.data(), 4);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int e = errno;
    ::close(fd);
    return base::errorf("bind UDP %d: %s", static_cast<int>(port), std::strerror(e));
  }
  return fd;
}

// The endpoint over a TUN and a socket made in the calling thread's namespace.
base::Result<std::unique_ptr<TeredoEndpoint>> endpointHere(const TeredoEndpoint::Config& config,
                                                           const std::string& tunName, bool persist,
                                                           const teredo::Ipv4& bind,
                                                           uint16_t port) {
  auto tun = openTun(tunName);
  if (!tun) return tun.error();
  if (persist && ::ioctl(*tun, TUNSETPERSIST, 1) != 0) {
    int e = errno;
    ::close(*tun);
    return base::errorf("TUNSETPERSIST %s: %s", tunName, std::strerror(e));
  }
  auto udp = boundUdp(bind, port);
  if (!udp) {
    ::close(*tun);
    return udp.error();
  }
  return TeredoEndpoint::start(config, *tun, *udp);
}

}  // namespace

std::string Topology::teredoKernelName() {
  return "teredo0";
}
std::string Topology::internetHostAddress6() {
  return "2001:db8:80::80";
}
std::string Topology::internetHostTeredoAddress6() {
  return "2001:0:c000:250::80";
}
std::string Topology::teredoRelayAddress() {
  return "198.51.100.35";
}

base::Error Topology::addInternetIPv6() {
  if (base::Error e =
          ipAll(isp_, {{"-6", "addr", "add", "2001:db8:80::1/64", "dev", "inet0", "nodad"}}))
    return e;
  return ipAll(internet_,
               {{"-6", "addr", "add", internetHostAddress6() + "/64", "dev", "up0", "nodad"},
                {"-6", "addr", "add", internetHostTeredoAddress6() + "/128", "dev", "up0", "nodad"},
                {"-6", "route", "add", "default", "via", "2001:db8:80::1"}});
}

base::Error Topology::startTeredo(const TopologyOptions& options) {
  auto relay = ipv4(teredoRelayAddress());
  if (!relay) return relay.error();
  auto mapped = ipv4(adapters_.at(0).address4);
  if (!mapped) return mapped.error();
  teredo::Ipv6 own = teredo::clientAddress(*relay, {*mapped, kClientPort});
  teredoAddress_ = text(own);

  // The relay: its listening address, its TUN, the return route to the
  // client's address and the one route to the Teredo-prefix host, for
  // packets that came through the relay only.
  if (base::Error e = ipIn(isp_, {"addr", "add", teredoRelayAddress() + "/32", "dev", "lo"}))
    return e;
  base::Error err = runOnThreadIn(isp_, [&]() -> base::Error {
    auto ep = endpointHere({TeredoEndpoint::Role::relay, {}, {}}, kRelayTun, false, *relay,
                           teredo::kRelayPort);
    if (!ep) return ep.error();
    teredoRelay_ = std::move(*ep);
    return base::Error();
  });
  if (err) return base::wrap("Teredo relay", err);
  if (base::Error e = ipAll(
          isp_, {{"link", "set", kRelayTun, "up"},
                 {"-6", "route", "add", teredoAddress_ + "/128", "dev", kRelayTun},
                 {"-6", "route", "add", internetHostTeredoAddress6() + "/128", "via",
                  "2001:db8:80::80", "dev", "inet0", "table", kRelayTable},
                 {"-6", "rule", "add", "iif", kRelayTun, "lookup", kRelayTable, "priority", "100"},
                 // Natively the prefix is refused outright, so a try fails at once.
                 {"-6", "route", "add", "prohibit", "2001::/32"}}))
    return base::wrap("Teredo relay", e);

  // The client: the persistent TUN, its pump, then the host's Teredo record
  // and its address.
  err = runOnThreadIn(client_, [&]() -> base::Error {
    auto ep = endpointHere({TeredoEndpoint::Role::client, *relay, own}, teredoKernelName(), true,
                           {}, kClientPort);
    if (!ep) return ep.error();
    teredoPump_ = std::move(*ep);
    return base::Error();
  });
  if (err) return base::wrap("Teredo pump", err);
  if (base::Error e = ipAll(client_, {{"link", "set", teredoKernelName(), "mtu", "1280"},
                                      {"link", "set", teredoKernelName(), "up"}}))
    return base::wrap("Teredo link", e);
  err = runOnThreadIn(client_, [&]() -> base::Error {
    if (base::Error e = waitLinksRunning()) return e;
    winsim::netadmin::TeredoLinkSpec spec;
    spec.kernelName = teredoKernelName();
    spec.blankIdentity = options.teredoBlankIdentity;
    auto luid = winsim::netadmin::addTeredoLink(spec);
    if (!luid) return luid.error();
    teredoLuid_ = *luid;
    win::MIB_UNICASTIPADDRESS_ROW ur;
    win::InitializeUnicastIpAddressEntry(&ur);
    ur.InterfaceLuid.Value = teredoLuid_;
    auto a = winsim::net::IpAddr::parse(teredoAddress_);
    if (!a) return base::errorf("bad Teredo address %q", teredoAddress_);
    winsim::net::toSockaddr(*a, ur.Address);
    ur.OnLinkPrefixLength = 128;
    if (win::DWORD e = win::CreateUnicastIpAddressEntry(&ur))
      return base::wrap(base::sprintf("address %s", teredoAddress_), base::winError(e));
    return base::Error();
  });
  return err ? base::wrap("Teredo link", err) : base::Error();
}

void Topology::stopTeredo() {
  teredoPump_.reset();
  teredoRelay_.reset();
}

}  // namespace tessaline::testbed
