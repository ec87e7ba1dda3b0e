#include "testbed/topology/router_advert.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/format.h"
#include "platform/winsim/net_internal.h"

namespace tessaline::testbed {
namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

base::Error sysError(const char* what) {
  return base::errorf("router advertisement: %s: %s", what, std::strerror(errno));
}

// The advertisement with a source link-layer address option, so the
// receiver needs no neighbour solicitation to reach the router.
std::vector<uint8_t> message(const RouterAdvertisement& ra, const std::vector<uint8_t>& mac) {
  nd_router_advert h{};
  h.nd_ra_type = ND_ROUTER_ADVERT;
  h.nd_ra_code = 0;
  h.nd_ra_curhoplimit = ra.curHopLimit;
  h.nd_ra_router_lifetime = htons(ra.routerLifetime);
  std::vector<uint8_t> out(sizeof h);
  std::memcpy(out.data(), &h, sizeof h);
  if (mac.size() == 6) {
    out.push_back(ND_OPT_SOURCE_LINKADDR);
    out.push_back(1);  // in units of 8 bytes
    out.insert(out.end(), mac.begin(), mac.end());
  }
  return out;
}

}  // namespace

base::Error sendRouterAdvertisement(const std::string& ifname, const std::string& source,
                                    const RouterAdvertisement& ra) {
  int index = static_cast<int>(::if_nametoindex(ifname.c_str()));
  if (index == 0) return sysError(ifname.c_str());
  std::vector<uint8_t> mac;
  std::vector<winsim::net::Link> links;
  if (int e = winsim::net::nlDumpLinks(links))
    return base::errorf("router advertisement: links: %s", std::strerror(e));
  for (auto& l : links)
    if (l.index == index) mac = l.mac;

  Fd s;
  s.fd = ::socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMPV6);
  if (s.fd < 0) return sysError("socket");
  // Receivers drop neighbour discovery that a router beyond the link could have sent.
  int hops = 255;
  if (::setsockopt(s.fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops) != 0 ||
      ::setsockopt(s.fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &hops, sizeof hops) != 0)
    return sysError("hop limit");
  if (::setsockopt(s.fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index) != 0)
    return sysError("multicast interface");
  sockaddr_in6 from{};
  from.sin6_family = AF_INET6;
  from.sin6_scope_id = static_cast<uint32_t>(index);
  if (inet_pton(AF_INET6, source.c_str(), &from.sin6_addr) != 1 ||
      !IN6_IS_ADDR_LINKLOCAL(&from.sin6_addr))
    return base::errorf("router advertisement: source %q is not a link-local address", source);
  if (::bind(s.fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) return sysError("bind");
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_scope_id = static_cast<uint32_t>(index);
  inet_pton(AF_INET6, "ff02::1", &to.sin6_addr);
  std::vector<uint8_t> msg = message(ra, mac);
  // The kernel fills in the ICMPv6 checksum of a raw ICMPv6 socket.
  ssize_t n =
      ::sendto(s.fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  if (n != static_cast<ssize_t>(msg.size())) return sysError("send");
  return base::Error();
}

}  // namespace tessaline::testbed
