// Sockets bound to one interface with IP_UNICAST_IF / IPV6_UNICAST_IF, on a
// host with a wired and a wireless adapter (wired preferred): traffic leaves
// by the bound one, and where it has no route nothing leaves at all.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/format.h"
#include "platform/win/iphlpapi.h"
#include "platform/win/winsock2.h"
#include "platform/win/ws2tcpip.h"
#include "testbed/topology/topology.h"
#include "tests/winsim_sockets/link_capture.h"

namespace {

using namespace win;
namespace tb = tessaline::testbed;

constexpr const char* kNode4 = "203.0.113.10";   // on the ISP side, behind both gateways
constexpr const char* kNode6 = "2001:db8:1::1";  // the wired gateway, reachable by both

SOCKADDR_STORAGE endpoint(const std::string& text, USHORT port, INT& len) {
  SOCKADDR_STORAGE ss{};
  if (text.find(':') == std::string::npos) {
    auto* sa = reinterpret_cast<SOCKADDR_IN*>(&ss);
    sa->sin_family = AF_INET_WINDOWS;
    sa->sin_port = htons(port);
    EXPECT_EQ(inet_pton(AF_INET_WINDOWS, text.c_str(), &sa->sin_addr), 1) << text;
    len = sizeof *sa;
  } else {
    auto* sa = reinterpret_cast<SOCKADDR_IN6*>(&ss);
    sa->sin6_family = AF_INET6_WINDOWS;
    sa->sin6_port = htons(port);
    EXPECT_EQ(inet_pton(AF_INET6_WINDOWS, text.c_str(), &sa->sin6_addr), 1) << text;
    len = sizeof *sa;
  }
  return ss;
}

std::string addressText(const SOCKADDR_STORAGE& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET_WINDOWS) {
    inet_ntop(AF_INET_WINDOWS, &reinterpret_cast<const SOCKADDR_IN&>(ss).sin_addr, buf, sizeof buf);
  } else {
    inet_ntop(AF_INET6_WINDOWS, &reinterpret_cast<const SOCKADDR_IN6&>(ss).sin6_addr, buf,
              sizeof buf);
  }
  return buf;
}

USHORT portOf(SOCKET s) {
  SOCKADDR_STORAGE ss{};
  INT len = sizeof ss;
  EXPECT_EQ(getsockname(s, reinterpret_cast<SOCKADDR*>(&ss), &len), 0) << WSAGetLastError();
  return ntohs(ss.ss_family == AF_INET_WINDOWS ? reinterpret_cast<SOCKADDR_IN&>(ss).sin_port
                                               : reinterpret_cast<SOCKADDR_IN6&>(ss).sin6_port);
}

class BoundInterface : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tb::topologySupported()) GTEST_SKIP() << "needs root and iproute2";
    WSADATA data{};
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    started_ = true;
    tb::TopologyOptions o;
    o.variant = tb::Variant::wifiPlusEthernet;
    o.teredo = false;
    auto t = tb::Topology::build(o);
    ASSERT_TRUE(t) << t.error().message();
    topo_ = std::move(*t);
    auto s = tb::NamespaceScope::enter(topo_->clientNamespace());
    ASSERT_TRUE(s) << s.error().message();
    scope_ = std::move(*s);
  }

  void TearDown() override {
    for (SOCKET s : open_) closesocket(s);
    scope_.reset();
    if (topo_) {
      EXPECT_FALSE(topo_->teardown());
    }
    if (started_) WSACleanup();
  }

  const tb::PhysicalAdapter& wired() const { return topo_->adapters().at(0); }
  const tb::PhysicalAdapter& wireless() const { return topo_->adapters().at(1); }

  SOCKET keep(SOCKET s) {
    EXPECT_NE(s, INVALID_SOCKET) << WSAGetLastError();
    if (s != INVALID_SOCKET) open_.push_back(s);
    return s;
  }

  // A socket of the ISP namespace bound to address, port chosen by the system.
  SOCKET peer(const std::string& address, INT type) {
    SOCKET out = INVALID_SOCKET;
    base::Error err = topo_->runOnThreadIn(topo_->ispNamespace(), [&]() -> base::Error {
      INT len = 0;
      SOCKADDR_STORAGE ss = endpoint(address, 0, len);
      out = socket(ss.ss_family, type, 0);
      if (out == INVALID_SOCKET) return base::errorf("peer socket: %d", WSAGetLastError());
      DWORD timeout = 5000;
      setsockopt(out, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout),
                 sizeof timeout);
      if (bind(out, reinterpret_cast<SOCKADDR*>(&ss), len) != 0)
        return base::errorf("peer bind %s: %d", address, WSAGetLastError());
      if (type == SOCK_STREAM && listen(out, 4) != 0)
        return base::errorf("peer listen: %d", WSAGetLastError());
      return base::Error();
    });
    if (out != INVALID_SOCKET) open_.push_back(out);
    EXPECT_FALSE(err) << err.message();
    return out;
  }

  // A client socket bound to the adapter the way the program binds one.
  SOCKET boundTo(const tb::PhysicalAdapter& a, ADDRESS_FAMILY family, INT type) {
    SOCKET s = keep(socket(family, type, 0));
    NET_LUID luid{};
    luid.Value = a.luid;
    NET_IFINDEX index = 0;
    EXPECT_EQ(ConvertInterfaceLuidToIndex(&luid, &index), 0u);
    DWORD value = family == AF_INET_WINDOWS ? htonl(index) : index;
    INT level = family == AF_INET_WINDOWS ? IPPROTO_IP : IPPROTO_IPV6;
    INT name = family == AF_INET_WINDOWS ? IP_UNICAST_IF : IPV6_UNICAST_IF;
    EXPECT_EQ(setsockopt(s, level, name, reinterpret_cast<const char*>(&value), sizeof value), 0)
        << WSAGetLastError();
    DWORD back = 0;
    INT backLen = sizeof back;
    EXPECT_EQ(getsockopt(s, level, name, reinterpret_cast<char*>(&back), &backLen), 0);
    EXPECT_EQ(back, value);
    return s;
  }

  void removeDefaultRoutes(const tb::PhysicalAdapter& a) {
    for (const char* family : {"-4", "-6"}) {
      auto r = tb::runCommand({"ip", "-n", topo_->clientNamespace(), family, "route", "del",
                               "default", "dev", a.kernelName});
      ASSERT_TRUE(r) << r.error().message();
    }
  }

  std::unique_ptr<tb::Topology> topo_;
  std::unique_ptr<tb::NamespaceScope> scope_;
  std::vector<SOCKET> open_;
  bool started_ = false;
};

struct LeaveCase {
  const char* name;
  const char* node;
  INT type;
  bool bind;  // false: the host's own choice, the wired adapter
};

// The peer sees the source address of the adapter the traffic left by.
TEST_F(BoundInterface, TrafficLeavesByTheBoundAdapter) {
  const LeaveCase cases[] = {
      {"udp4 bound", kNode4, SOCK_DGRAM, true},    {"tcp4 bound", kNode4, SOCK_STREAM, true},
      {"udp6 bound", kNode6, SOCK_DGRAM, true},    {"tcp6 bound", kNode6, SOCK_STREAM, true},
      {"udp4 unbound", kNode4, SOCK_DGRAM, false}, {"tcp6 unbound", kNode6, SOCK_STREAM, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool v6 = std::string(c.node).find(':') != std::string::npos;
    ADDRESS_FAMILY family = v6 ? AF_INET6_WINDOWS : AF_INET_WINDOWS;
    const tb::PhysicalAdapter& expected = c.bind ? wireless() : wired();
    SOCKET server = peer(c.node, c.type);
    ASSERT_NE(server, INVALID_SOCKET);
    SOCKET client = c.bind ? boundTo(wireless(), family, c.type) : keep(socket(family, c.type, 0));
    INT len = 0;
    SOCKADDR_STORAGE to = endpoint(c.node, portOf(server), len);
    SOCKADDR_STORAGE seen{};
    INT seenLen = sizeof seen;
    if (c.type == SOCK_DGRAM) {
      ASSERT_EQ(sendto(client, "q", 1, 0, reinterpret_cast<SOCKADDR*>(&to), len), 1)
          << WSAGetLastError();
      char buf[8];
      ASSERT_EQ(recvfrom(server, buf, sizeof buf, 0, reinterpret_cast<SOCKADDR*>(&seen), &seenLen),
                1)
          << WSAGetLastError();
    } else {
      ASSERT_EQ(connect(client, reinterpret_cast<SOCKADDR*>(&to), len), 0) << WSAGetLastError();
      WSAPOLLFD p{server, POLLRDNORM, 0};
      ASSERT_EQ(WSAPoll(&p, 1, 5000), 1);
      keep(accept(server, reinterpret_cast<SOCKADDR*>(&seen), &seenLen));
    }
    EXPECT_EQ(addressText(seen), v6 ? expected.address6 : expected.address4);
  }
}

// With the wireless adapter's default routes gone, a socket bound to it gets
// Winsock's "network unreachable" for every destination off its own subnet,
// and not one packet of those reaches the link; on-link traffic still flows.
TEST_F(BoundInterface, NoRouteThroughTheBoundAdapterSendsNothing) {
  SOCKET connectedUdp = boundTo(wireless(), AF_INET_WINDOWS, SOCK_DGRAM);
  INT dnsLen = 0;
  SOCKADDR_STORAGE dns = endpoint(tb::Topology::dnsServerAddress(), 53, dnsLen);
  ASSERT_EQ(connect(connectedUdp, reinterpret_cast<SOCKADDR*>(&dns), dnsLen), 0)
      << WSAGetLastError();
  removeDefaultRoutes(wireless());
  auto capture = socktest::LinkCapture::open(wireless().kernelName);
  ASSERT_TRUE(capture) << capture.error().message();

  struct Refused {
    const char* name;
    const char* to;
    INT type;
  };
  const Refused cases[] = {
      {"udp4 sendto", "198.51.100.53", SOCK_DGRAM},
      {"tcp4 connect", kNode4, SOCK_STREAM},
      {"udp6 sendto", kNode6, SOCK_DGRAM},
      {"tcp6 connect", kNode6, SOCK_STREAM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool v6 = std::string(c.to).find(':') != std::string::npos;
    SOCKET s = boundTo(wireless(), v6 ? AF_INET6_WINDOWS : AF_INET_WINDOWS, c.type);
    INT len = 0;
    SOCKADDR_STORAGE to = endpoint(c.to, 53, len);
    INT rc = c.type == SOCK_DGRAM ? sendto(s, "q", 1, 0, reinterpret_cast<SOCKADDR*>(&to), len)
                                  : connect(s, reinterpret_cast<SOCKADDR*>(&to), len);
    EXPECT_EQ(rc, SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), static_cast<INT>(WSAENETUNREACH));
  }
  {
    SCOPED_TRACE("udp4 send on a socket connected while the route was there");
    EXPECT_EQ(send(connectedUdp, "q", 1, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), static_cast<INT>(WSAENETUNREACH));
  }

  // The adapter's own subnet is still routed through it: the marker ends the capture.
  SOCKET onLink = boundTo(wireless(), AF_INET_WINDOWS, SOCK_DGRAM);
  INT gwLen = 0;
  SOCKADDR_STORAGE gw = endpoint(wireless().gateway4, 9, gwLen);
  ASSERT_EQ(sendto(onLink, "m", 1, 0, reinterpret_cast<SOCKADDR*>(&gw), gwLen), 1)
      << WSAGetLastError();
  auto seen = (*capture)->destinationsUntil(wireless().gateway4, std::chrono::seconds(10));
  ASSERT_TRUE(seen) << seen.error().message();
  for (const auto& dst : *seen) {
    EXPECT_NE(dst, "198.51.100.53");
    EXPECT_NE(dst, kNode4);
    EXPECT_NE(dst, kNode6);
  }
}

}  // namespace
