#include "testbed/external-ip/external_ip_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/format.h"
#include "testbed/whoami/whoami_service.h"

namespace tessaline::testbed {
namespace {

// A caller that sends nothing is dropped after this long.
constexpr int kRequestWaitMs = 2000;
constexpr size_t kMaxRequest = 8192;

// IPv4-mapped callers by their IPv4 address.
std::string callerOf(const sockaddr_storage& ss) {
  char text[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(ss).sin_addr, text, sizeof text);
    return text;
  }
  const in6_addr& a = reinterpret_cast<const sockaddr_in6&>(ss).sin6_addr;
  if (IN6_IS_ADDR_V4MAPPED(&a)) {
    ::inet_ntop(AF_INET, a.s6_addr + 12, text, sizeof text);
  } else {
    ::inet_ntop(AF_INET6, &a, text, sizeof text);
  }
  return text;
}

// Reads until the end of the request head, the limit or the wait.
bool readRequestHead(int fd) {
  std::string head;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRequestWaitMs);
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < kMaxRequest) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    until - std::chrono::steady_clock::now())
                                    .count());
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, left) <= 0) return false;
    char buf[1024];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    head.append(buf, static_cast<size_t>(n));
  }
  return head.rfind("GET ", 0) == 0;
}

}  // namespace

base::Result<std::unique_ptr<ExternalIPService>> ExternalIPService::start(const std::string& netns,
                                                                          uint16_t port) {
  std::unique_ptr<ExternalIPService> s(new ExternalIPService);
  base::Error err;
  std::thread maker([&] {
    if (!netns.empty()) err = enterNetworkNamespace(netns);
    if (!err) err = s->open(port);
  });
  maker.join();
  if (err) return base::wrap("external-IP service", err);
  s->thread_ = std::thread([p = s.get()] { p->serve(); });
  return s;
}

base::Error ExternalIPService::open(uint16_t port) {
  listenFd_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listenFd_ < 0) return base::errorf("socket: %s", std::strerror(errno));
  int one = 1, zero = 0;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(listenFd_, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(port);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(listenFd_, 64) != 0) {
    return base::errorf("port %d: %s", port, std::strerror(errno));
  }
  socklen_t len = sizeof sa;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin6_port);
  stopFd_ = ::eventfd(0, EFD_CLOEXEC);
  if (stopFd_ < 0) return base::errorf("eventfd: %s", std::strerror(errno));
  return base::Error();
}

ExternalIPService::~ExternalIPService() {
  if (stopFd_ >= 0) {
    uint64_t one = 1;
    (void)!::write(stopFd_, &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
  for (int fd : {listenFd_, stopFd_})
    if (fd >= 0) ::close(fd);
}

void ExternalIPService::serve() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) continue;
    answer(fd, callerOf(peer));
    ::close(fd);
  }
}

void ExternalIPService::answer(int fd, const std::string& caller) {
  if (!readRequestHead(fd)) return;
  std::string body = caller + "\n";
  std::string reply = base::sprintf(
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d\r\nConnection: "
      "close\r\n\r\n%s",
      body.size(), body);
  ++answered_;
  (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
}

}  // namespace tessaline::testbed
