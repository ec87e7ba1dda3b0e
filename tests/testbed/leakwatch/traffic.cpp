#include "traffic.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "base/format.h"
#include "testbed/topology/topology.h"

namespace tessaline::testbed::testing {
namespace {

base::Error sendHere(const std::string& address, uint16_t port, int count, size_t size,
                     const std::string& link) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof *v4;
  } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    v6->sin6_scope_id = link.empty() ? 0 : ::if_nametoindex(link.c_str());
    len = sizeof *v6;
  } else {
    return base::errorf("%q is not an address", address);
  }
  int fd = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::errorf("socket: %s", std::strerror(errno));
  if (!link.empty() && ss.ss_family == AF_INET6) {
    int index = static_cast<int>(::if_nametoindex(link.c_str()));
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index);
  }
  std::vector<char> payload(size, 'x');
  base::Error err;
  for (int i = 0; i < count && !err; ++i)
    if (::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&ss), len) < 0)
      err = base::errorf("send to %s port %d: %s", address, port, std::strerror(errno));
  ::close(fd);
  return err;
}

}  // namespace

base::Error sendUdp(const std::string& netns, const std::string& address, uint16_t port, int count,
                    size_t size, const std::string& link) {
  base::Error err;
  std::thread t([&] {
    auto scope = NamespaceScope::enter(netns);
    err = scope ? sendHere(address, port, count, size, link) : scope.error();
  });
  t.join();
  return err;
}

}  // namespace tessaline::testbed::testing
