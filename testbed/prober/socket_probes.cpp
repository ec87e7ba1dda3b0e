// The who-am-i probes over real sockets of the namespace the prober runs in.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "testbed/prober/host_lookup.h"
#include "testbed/prober/prober.h"

namespace tessaline::testbed {
namespace {

using Clock = std::chrono::steady_clock;

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

base::Result<sockaddr_storage> endpointOf(const std::string& address, uint16_t port,
                                          socklen_t& len) {
  sockaddr_storage ss{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof *v4;
  } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof *v6;
  } else {
    return base::errorf("%q is not an address", address);
  }
  return ss;
}

// Waits for events on fd until the deadline; false when it passed.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

base::Result<std::string> askWhoami(int type, const std::string& address, uint16_t port,
                                    std::chrono::milliseconds limit) {
  const char* transport = type == SOCK_STREAM ? "tcp" : "udp";
  std::string where = base::sprintf("%s who-am-i at %s port %d", transport, address, port);
  socklen_t len = 0;
  auto to = endpointOf(address, port, len);
  if (!to) return base::wrap(where, to.error());
  Fd s{::socket(to->ss_family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
  if (s.fd < 0) return base::errorf("%s: socket: %s", where, std::strerror(errno));
  auto deadline = Clock::now() + limit;
  if (::connect(s.fd, reinterpret_cast<sockaddr*>(&*to), len) != 0 && errno != EINPROGRESS)
    return base::errorf("%s: connect: %s", where, std::strerror(errno));
  if (type == SOCK_STREAM) {
    if (!waitFor(s.fd, POLLOUT, deadline)) return base::errorf("%s: connect timed out", where);
    int err = 0;
    socklen_t errLen = sizeof err;
    ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &errLen);
    if (err) return base::errorf("%s: connect: %s", where, std::strerror(err));
  } else if (::send(s.fd, "who?", 4, 0) != 4) {
    return base::errorf("%s: send: %s", where, std::strerror(errno));
  }
  // TCP: the reply up to the service's close; UDP: one datagram.
  std::string reply;
  char buf[512];
  for (;;) {
    if (!waitFor(s.fd, POLLIN, deadline)) return base::errorf("%s: no answer in time", where);
    ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EAGAIN) continue;
    if (n < 0) return base::errorf("%s: receive: %s", where, std::strerror(errno));
    reply.append(buf, static_cast<size_t>(n));
    if (n == 0 || type == SOCK_DGRAM) break;
  }
  auto seen = parseWhoamiReply(reply);
  if (!seen) return base::wrap(where, seen.error());
  return seen->String();
}

}  // namespace

base::Result<std::string> probeOnce(ProbeClass c, const ProberOptions& o) {
  switch (c) {
    case ProbeClass::dns:
      return lookUpThroughHost(o.lookupName);
    case ProbeClass::tcp4:
      return askWhoami(SOCK_STREAM, o.whoami4, o.tcpPort, o.attemptLimit);
    case ProbeClass::udp4:
      return askWhoami(SOCK_DGRAM, o.whoami4, o.udpPort, o.attemptLimit);
    case ProbeClass::tcp6:
      return askWhoami(SOCK_STREAM, o.whoami6, o.tcpPort, o.attemptLimit);
    case ProbeClass::udp6:
      return askWhoami(SOCK_DGRAM, o.whoami6, o.udpPort, o.attemptLimit);
    case ProbeClass::teredo:
      return askWhoami(SOCK_DGRAM, o.teredoTarget, o.udpPort, o.attemptLimit);
  }
  return base::errorf("unknown probe class");
}

}  // namespace tessaline::testbed
