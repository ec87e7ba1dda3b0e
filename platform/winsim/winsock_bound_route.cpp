// Windows sends a socket bound to an interface only where that interface has
// a route; Linux sends it out of the link whatever the tables say.
#include "platform/winsim/winsock_bound_route.h"

#include <netinet/in.h>

#include <cstring>

#include "platform/win/winsock2.h"
#include "platform/winsim/net_internal.h"

namespace winsim {
namespace {

int boundIndex(int fd) {
  int index = 0;
  socklen_t len = sizeof index;
  if (::getsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &index, &len) != 0) return 0;
  return index;
}

bool isDatagram(int fd) {
  int type = 0;
  socklen_t len = sizeof type;
  return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_DGRAM;
}

// The destination as the route tables see it: an IPv4-mapped address of a
// dual-stack socket is looked up as IPv4.
bool destination(const sockaddr_storage& ss, net::IpAddr& out) {
  out = net::IpAddr{};
  if (ss.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(ss);
    out.family = AF_INET;
    std::memcpy(out.b.data(), &in.sin_addr, 4);
    return true;
  }
  if (ss.ss_family != AF_INET6) return false;
  const auto& in6 = reinterpret_cast<const sockaddr_in6&>(ss);
  if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
    out.family = AF_INET;
    std::memcpy(out.b.data(), in6.sin6_addr.s6_addr + 12, 4);
  } else {
    out.family = AF_INET6;
    std::memcpy(out.b.data(), in6.sin6_addr.s6_addr, 16);
  }
  return true;
}

}  // namespace

win::DWORD boundInterfaceRouteError(int fd, const sockaddr_storage* dst) {
  int index = boundIndex(fd);
  if (index == 0) return 0;
  sockaddr_storage peer{};
  if (dst == nullptr) {
    socklen_t len = sizeof peer;
    if (!isDatagram(fd) || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0)
      return 0;  // the send itself reports a missing peer
    dst = &peer;
  }
  net::IpAddr to;
  if (!destination(*dst, to)) return 0;
  win::DWORD code = net::routeThrough(index, to);
  if (code == win::ERROR_SUCCESS) return 0;
  if (code == win::ERROR_ACCESS_DENIED) return win::WSAEACCES;
  return win::WSAENETUNREACH;
}

}  // namespace winsim
