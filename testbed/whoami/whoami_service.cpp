#include "testbed/whoami/whoami_service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include "base/format.h"

namespace tessaline::testbed {
namespace {

// The caller as the reply names it: IPv4-mapped callers by their IPv4 address.
WhoamiSeen seenOf(const char* transport, const sockaddr_storage& ss) {
  WhoamiSeen seen;
  seen.transport = transport;
  if (ss.ss_family == AF_INET) {
    auto& sin = reinterpret_cast<const sockaddr_in&>(ss);
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &sin.sin_addr, 4);
    seen.address = base::ipAddress::v4(b);
    seen.port = ntohs(sin.sin_port);
  } else {
    auto& sin6 = reinterpret_cast<const sockaddr_in6&>(ss);
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), &sin6.sin6_addr, 16);
    seen.address = base::ipAddress::v6(b).unmap();
    seen.port = ntohs(sin6.sin6_port);
  }
  return seen;
}

// A socket bound to the wildcard of port; dual-stack unless the namespace has
// no IPv6, then IPv4 alone.
base::Result<int> bindWildcard(int type, uint16_t port, bool& dualStack) {
  int fd = ::socket(AF_INET6, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  dualStack = fd >= 0;
  if (fd < 0) fd = ::socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::errorf("who-am-i socket: %s", std::strerror(errno));
  int one = 1, zero = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int r;
  if (dualStack) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    r = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  } else {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    r = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  // Callers of a burst wait in the queue, one answered at a time.
  if (r != 0 || (type == SOCK_STREAM && ::listen(fd, SOMAXCONN) != 0)) {
    int e = errno;
    ::close(fd);
    return base::errorf("who-am-i %s port %d: %s", type == SOCK_STREAM ? "tcp" : "udp", port,
                        std::strerror(e));
  }
  return fd;
}

uint16_t boundPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return seenOf("", ss).port;
}

}  // namespace

// Only a name under /run/netns, never a path that leads elsewhere.
base::Error enterNetworkNamespace(const std::string& netns) {
  if (netns.find('/') != std::string::npos) return base::errorf("bad namespace name %q", netns);
  int fd = ::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::errorf("open namespace %s: %s", netns, std::strerror(errno));
  int r = ::setns(fd, CLONE_NEWNET);
  int e = errno;
  ::close(fd);
  if (r != 0) return base::errorf("enter namespace %s: %s", netns, std::strerror(e));
  return base::Error();
}

base::Result<std::unique_ptr<WhoamiService>> WhoamiService::start(const std::string& netns,
                                                                  WhoamiPorts ports) {
  std::unique_ptr<WhoamiService> s(new WhoamiService);
  // The sockets are made inside the namespace and stay bound to it.
  base::Error err;
  std::thread maker([&] {
    if (!netns.empty()) err = enterNetworkNamespace(netns);
    if (!err) err = s->open(ports);
  });
  maker.join();
  if (err) return base::wrap("who-am-i service", err);
  s->thread_ = std::thread([p = s.get()] { p->serve(); });
  return s;
}

base::Error WhoamiService::open(WhoamiPorts ports) {
  bool dualStack = true;
  auto tcp = bindWildcard(SOCK_STREAM, ports.tcp, dualStack);
  if (!tcp) return tcp.error();
  tcpFd_ = *tcp;
  auto udp = bindWildcard(SOCK_DGRAM, ports.udp, dualStack);
  if (!udp) return udp.error();
  udpFd_ = *udp;
  bound_ = {boundPort(tcpFd_), boundPort(udpFd_)};
  stopFd_ = ::eventfd(0, EFD_CLOEXEC);
  if (stopFd_ < 0) return base::errorf("who-am-i eventfd: %s", std::strerror(errno));
  return base::Error();
}

WhoamiService::~WhoamiService() {
  if (stopFd_ >= 0) {
    uint64_t one = 1;
    (void)!::write(stopFd_, &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
  for (int fd : {tcpFd_, udpFd_, stopFd_})
    if (fd >= 0) ::close(fd);
}

void WhoamiService::serve() {
  for (;;) {
    pollfd fds[3] = {{tcpFd_, POLLIN, 0}, {udpFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[2].revents) return;
    if (fds[0].revents) answerTcp();
    if (fds[1].revents) answerUdp();
  }
}

std::vector<std::string> WhoamiService::callers() const {
  std::lock_guard lock(mu_);
  return callers_;
}

void WhoamiService::noteCaller(const WhoamiSeen& seen) {
  std::lock_guard lock(mu_);
  callers_.push_back(seen.address.String());
}

// The reply goes out at once and the service closes first, so the caller's
// last segment is its own FIN, sent when it closes.
void WhoamiService::answerTcp() {
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  int fd = ::accept4(tcpFd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
  if (fd < 0) return;
  WhoamiSeen seen = seenOf("tcp", peer);
  noteCaller(seen);
  std::string reply = formatWhoamiReply(seen);
  // Counted before it goes out: a caller holding its reply finds it counted.
  ++answered_;
  if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reply.size()))
    --answered_;
  ::close(fd);
}

// Answered from the address the caller sent to, so a connected caller takes
// the reply whichever address of the host it used.
void WhoamiService::answerUdp() {
  std::array<char, 1500> buf;
  sockaddr_storage peer{};
  alignas(cmsghdr) std::array<char, 128> control{};
  iovec iov{buf.data(), buf.size()};
  msghdr msg{};
  msg.msg_name = &peer;
  msg.msg_namelen = sizeof peer;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.data();
  msg.msg_controllen = control.size();
  if (::recvmsg(udpFd_, &msg, 0) < 0) return;
  std::optional<in6_pktinfo> local;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
    if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      info.ipi6_ifindex = 0;
      local = info;
    }
  WhoamiSeen seen = seenOf("udp", peer);
  noteCaller(seen);
  std::string reply = formatWhoamiReply(seen);
  iovec out{reply.data(), reply.size()};
  msghdr answer{};
  answer.msg_name = &peer;
  answer.msg_namelen = msg.msg_namelen;
  answer.msg_iov = &out;
  answer.msg_iovlen = 1;
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(in6_pktinfo))> pktinfo{};
  if (local) {
    answer.msg_control = pktinfo.data();
    answer.msg_controllen = pktinfo.size();
    cmsghdr* c = CMSG_FIRSTHDR(&answer);
    c->cmsg_level = IPPROTO_IPV6;
    c->cmsg_type = IPV6_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
    std::memcpy(CMSG_DATA(c), &*local, sizeof *local);
  }
  ++answered_;
  if (::sendmsg(udpFd_, &answer, 0) != static_cast<ssize_t>(reply.size())) --answered_;
}

base::Error startWhoamiIn(const std::string& netns, std::unique_ptr<WhoamiService>& out) {
  auto s = WhoamiService::start(netns);
  if (!s) return s.error();
  out = std::move(*s);
  return base::Error();
}

}  // namespace tessaline::testbed
