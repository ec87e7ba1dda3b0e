// Who-am-i tells each caller the address and port it came from, over IPv4
// and IPv6 on the same sockets, and the topology's internet host serves it.
#include "testbed/whoami/whoami_service.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "testbed/whoami/whoami_reply.h"
#include "topology_fixture.h"

namespace {

using namespace tessaline::testbed;
using tessaline::testbed::testing::WithTopology;

TEST(WhoamiReply, ParsesWhatItFormatsAndRefusesTheRest) {
  WhoamiSeen v4{"tcp", *base::ipAddress::parse("192.168.1.2"), 40312};
  WhoamiSeen v6{"udp", *base::ipAddress::parse("2001:db8:1::2"), 5};
  for (const auto& seen : {v4, v6}) {
    auto back = parseWhoamiReply(formatWhoamiReply(seen));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->String(), seen.String());
    EXPECT_EQ(back->transport, seen.transport);
  }
  EXPECT_EQ(v6.String(), "[2001:db8:1::2]:5");
  for (const char* bad : {"", "tcp 192.168.1.2", "sctp 192.168.1.2 5", "tcp host 5",
                          "tcp 192.168.1.2 70000", "tcp 192.168.1.2 5x"})
    EXPECT_FALSE(parseWhoamiReply(bad)) << bad;
}

// The caller's own end of a socket, as who-am-i would name it.
std::string localEnd(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  char text[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto& s = reinterpret_cast<sockaddr_in&>(ss);
    ::inet_ntop(AF_INET, &s.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(s.sin_port));
  }
  auto& s = reinterpret_cast<sockaddr_in6&>(ss);
  ::inet_ntop(AF_INET6, &s.sin6_addr, text, sizeof text);
  return "[" + std::string(text) + "]:" + std::to_string(ntohs(s.sin6_port));
}

// Asks over one socket; the caller's end and who-am-i's answer.
std::pair<std::string, std::string> ask(int type, const char* address, uint16_t port) {
  sockaddr_storage ss{};
  socklen_t len;
  if (std::strchr(address, ':')) {
    auto& s = reinterpret_cast<sockaddr_in6&>(ss);
    s.sin6_family = AF_INET6;
    s.sin6_port = htons(port);
    ::inet_pton(AF_INET6, address, &s.sin6_addr);
    len = sizeof s;
  } else {
    auto& s = reinterpret_cast<sockaddr_in&>(ss);
    s.sin_family = AF_INET;
    s.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &s.sin_addr);
    len = sizeof s;
  }
  int fd = ::socket(ss.ss_family, type | SOCK_CLOEXEC, 0);
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0 &&
      (type == SOCK_STREAM || ::send(fd, "?", 1, 0) == 1)) {
    char buf[256];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
      reply.append(buf, static_cast<size_t>(n));
      if (type == SOCK_DGRAM) break;
    }
  }
  std::string mine = localEnd(fd);
  ::close(fd);
  auto seen = parseWhoamiReply(reply);
  return {mine, seen ? seen->String() : "unparsable reply " + reply};
}

class WhoamiOnATopology : public WithTopology {};

// IPv4 callers reach the dual-stack sockets too, and are named by their IPv4
// address, not the mapped form.
TEST_F(WhoamiOnATopology, AnswersEachFamilyWithTheCallersOwnEnd) {
  auto service = WhoamiService::start(topo->ispNamespace(), {0, 0});
  ASSERT_TRUE(service) << service.error().message();
  WhoamiPorts ports = (*service)->ports();
  ASSERT_NE(ports.tcp, 0);
  ASSERT_NE(ports.udp, 0);
  std::thread([&] {
    auto scope = NamespaceScope::enter(topo->ispNamespace());
    ASSERT_TRUE(scope);
    for (const char* address : {"127.0.0.1", "::1", "192.0.2.1"}) {
      for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
        SCOPED_TRACE(std::string(address) + (type == SOCK_STREAM ? " tcp" : " udp"));
        auto [mine, seen] = ask(type, address, type == SOCK_STREAM ? ports.tcp : ports.udp);
        EXPECT_EQ(seen, mine);
      }
    }
  }).join();
  EXPECT_EQ((*service)->answered(), 6u);
  // A namespace is a name, not a path to another namespace such as the machine's.
  EXPECT_FALSE(WhoamiService::start("../../proc/self/ns/net", {0, 0}));
}

}  // namespace
