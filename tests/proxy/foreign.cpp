/*
 * Plays the far end of a SOCKS5 exchange from forked children, so the sockets belong to a process
 * other than the caller's. One child acts as a client and reports through its exit code; the other
 * is a server that signals readiness over a pipe and then serves connections one at a time until
 * its owner is destroyed.
 */
#include "tests/proxy/foreign.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace proxytest {

namespace tb = tessaline::testbed;

namespace {

sockaddr_in loopback(uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

}  // namespace

int foreignGreeting(uint16_t port) {
  auto child = tb::ChildProcess::run([port]() -> int {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa = loopback(port);
    if (::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return 2;
    const unsigned char greeting[3] = {5, 1, 0};
    if (::send(s, greeting, 3, 0) != 3) return 3;
    pollfd p{s, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return 4;
    unsigned char buf[2];
    // An orderly close and a reset both count as no answer; a single byte is enough for 1.
    return ::recv(s, buf, sizeof buf, 0) <= 0 ? 0 : 1;
  });
  if (!child) return 5;
  return child->waitFor(std::chrono::seconds(20)).value_or(6);
}

std::unique_ptr<ForeignListener> ForeignListener::start(uint16_t port) {
  int ready[2];
  if (::pipe(ready) != 0) return nullptr;
  auto child = tb::ChildProcess::run([port, w = ready[1]]() -> int {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa = loopback(port);
    if (::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(s, 4) != 0)
      return 2;
    // Written after listen, so a caller that gets the listener can connect at once.
    if (::write(w, "r", 1) != 1) return 3;
    for (;;) {
      int c = ::accept(s, nullptr, nullptr);
      if (c < 0) return 4;
      // A full SOCKS server for one CONNECT to an IPv4 address.
      unsigned char in[10];
      const unsigned char method[2] = {5, 0};
      const unsigned char done[10] = {5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
      // The sizes are exact: 3 bytes for a one-method greeting, then 4 + 4 + 2 = 10 for header,
      // IPv4 address and port.
      if (::recv(c, in, 3, MSG_WAITALL) != 3 || ::send(c, method, 2, 0) != 2) continue;
      if (::recv(c, in, 10, MSG_WAITALL) != 10 || ::send(c, done, 10, 0) != 10) continue;
    }
  });
  ::close(ready[1]);
  if (!child) {
    ::close(ready[0]);
    return nullptr;
  }
  // With the parent's write end closed, a child that exits early causes a hang-up instead of using
  // up the 10 seconds.
  pollfd p{ready[0], POLLIN, 0};
  bool up = ::poll(&p, 1, 10000) == 1 && (p.revents & POLLIN);
  char c = 0;
  up = up && ::read(ready[0], &c, 1) == 1;
  ::close(ready[0]);
  if (!up) return nullptr;
  return std::unique_ptr<ForeignListener>(new ForeignListener(std::move(*child)));
}

ForeignListener::~ForeignListener() {
  child_.stop();
}

}  // namespace proxytest
