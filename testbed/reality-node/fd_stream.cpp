#include "testbed/reality-node/fd_stream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace realitynode {

fdStream::~fdStream() {
  ::close(fd_);
}

base::Result<size_t> fdStream::read(std::span<uint8_t> buf) {
  if (taken_ < prefix_.size()) {
    const size_t n = std::min(buf.size(), prefix_.size() - taken_);
    std::copy_n(prefix_.begin() + static_cast<ptrdiff_t>(taken_), n, buf.begin());
    taken_ += n;
    return n;
  }
  for (;;) {
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return base::newError(std::string("recv: ") + std::strerror(errno));
  }
}

base::Error fdStream::writeAll(std::span<const uint8_t> data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::newError(std::string("send: ") + std::strerror(errno));
    off += static_cast<size_t>(n);
  }
  return {};
}

void fdStream::closeWrite() {
  ::shutdown(fd_, SHUT_WR);
}

void fdStream::abort() {
  ::shutdown(fd_, SHUT_RDWR);
}

std::optional<sockaddr_storage> parseEndpoint(const std::string& text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 >= text.size()) return std::nullopt;
  std::string host = text.substr(0, colon);
  const std::string port = text.substr(colon + 1);
  if (port.find_first_not_of("0123456789") != std::string::npos || port.size() > 5)
    return std::nullopt;
  const unsigned long p = std::stoul(port);
  if (p == 0 || p > 65535) return std::nullopt;
  sockaddr_storage ss{};
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    if (inet_pton(AF_INET6, host.c_str(), &a->sin6_addr) != 1) return std::nullopt;
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(p));
    return ss;
  }
  auto* a = reinterpret_cast<sockaddr_in*>(&ss);
  if (inet_pton(AF_INET, host.c_str(), &a->sin_addr) != 1) return std::nullopt;
  a->sin_family = AF_INET;
  a->sin_port = htons(static_cast<uint16_t>(p));
  return ss;
}

int connectTcp(const sockaddr_storage& to, int limitMs) {
  int s = ::socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) return -1;
  const socklen_t len = to.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  int rc = ::connect(s, reinterpret_cast<const sockaddr*>(&to), len);
  if (rc != 0 && errno == EINPROGRESS) {
    pollfd p{s, POLLOUT, 0};
    int err = 0;
    socklen_t elen = sizeof err;
    if (::poll(&p, 1, limitMs) == 1 && ::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &elen) == 0 &&
        err == 0)
      rc = 0;
  }
  if (rc != 0) {
    ::close(s);
    return -1;
  }
  ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) & ~O_NONBLOCK);
  sendAtOnce(s);
  return s;
}

void sendAtOnce(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

bool isLoopback(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET)
    return (ntohl(reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr) >> 24) == 127;
  const auto& a6 = reinterpret_cast<const sockaddr_in6&>(a).sin6_addr;
  return IN6_IS_ADDR_LOOPBACK(&a6) || (IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127);
}

uint16_t portOf(const sockaddr_storage& a) {
  return ntohs(a.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in&>(a).sin_port
                                      : reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
}

}  // namespace realitynode
