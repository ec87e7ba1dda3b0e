// The server over the real user-space stack: two stacks back to back in
// memory, the far one echoing whatever it is handed, TCP and UDP alike.
#include <gtest/gtest.h>

#include "platform/netstack/stack.h"
#include "platform/proxy/socket.h"
#include "testbed/netstack-echo/echo_service.h"
#include "tests/netstack/pair_link.h"
#include "tests/proxy/peers.h"
#include "vpn/client/cmd/tessaline/tunnel/approuter/awg_socks_server_windows.h"

namespace {

using namespace std::chrono_literals;
namespace px = tessaline::proxy;
using bytes = std::vector<uint8_t>;

struct StackPair {
  StackPair() {
    netstack::Options c;
    c.localAddresses = {*base::ipAddress::parse("10.1.0.2")};
    c.mtu = 1400;
    netstack::Options s;
    s.mtu = 1400;
    s.forwarder = echo.forwarder(5s);
    client = *netstack::Stack::create(c);
    server = *netstack::Stack::create(s);
    link = std::make_unique<netstack::testing::PairLink>(client, server,
                                                         netstack::testing::Impairment{}, 7);
  }
  ~StackPair() {
    // The link goes first, so no more packets pass between the stacks while the echo service is
    // joined.
    link.reset();
    echo.join();
  }
  // Declared before the stacks and so destroyed after them: the far stack holds a forwarder
  // obtained from this object.
  tessaline::testbed::EchoService echo;
  std::shared_ptr<netstack::Stack> client, server;
  std::unique_ptr<netstack::testing::PairLink> link;
};

TEST(SocksServerOverTheStack, ConnectAndUdpAssociateReachTheFarSide) {
  proxytest::Winsock winsock;
  StackPair pair;
  tessaline::awgSocksServerOptions quiet;
  quiet.log = [](const std::string&) {};
  auto server = tessaline::startAWGSocksServer(pair.client, {"Reality"}, quiet);
  ASSERT_TRUE(server.ok()) << server.error().message();
  uint16_t port = static_cast<uint16_t>((*server)->Port());
  {
    SCOPED_TRACE("CONNECT");
    proxytest::Client c(port);
    c.send({5, 1, 0});
    ASSERT_EQ(c.recv(2), (bytes{5, 0}));
    c.send({5, 1, 0, 1, 10, 9, 0, 1, 0, 7});
    bytes reply = c.recv(10);
    ASSERT_EQ(reply.size(), 10u);
    EXPECT_EQ(bytes(reply.begin(), reply.begin() + 8), (bytes{5, 0, 0, 1, 10, 1, 0, 2}));
    c.send({'e', 'c', 'h', 'o'});
    EXPECT_EQ(c.recv(4), (bytes{'e', 'c', 'h', 'o'}));
  }
  {
    SCOPED_TRACE("UDP ASSOCIATE");
    proxytest::Client c(port);
    c.send({5, 1, 0});
    ASSERT_EQ(c.recv(2), (bytes{5, 0}));
    c.send({5, 3, 0, 1, 0, 0, 0, 0, 0, 0});
    bytes reply = c.recv(10);
    ASSERT_EQ(reply.size(), 10u);
    ASSERT_EQ(reply[1], 0);
    // The relay's port, high byte first: 0x9c, 0x40 would be 40000.
    uint16_t udpPort = static_cast<uint16_t>(reply[8] << 8 | reply[9]);
    auto app = px::openUdp({base::ipAddress::v4(127, 0, 0, 1), 0});
    ASSERT_TRUE(app.ok());
    proxytest::recvLimit(app->get());
    bytes d = {0, 0, 0, 1, 10, 9, 0, 1, 0, 7, 'u', 'd', 'p'};
    win::INT len = 0;
    win::SOCKADDR_STORAGE to = px::toSockaddr({base::ipAddress::v4(127, 0, 0, 1), udpPort}, len);
    win::sendto(app->get(), reinterpret_cast<const char*>(d.data()),
                static_cast<win::INT>(d.size()), 0, reinterpret_cast<win::SOCKADDR*>(&to), len);
    bytes got(2048);
    win::INT n = win::recv(app->get(), reinterpret_cast<char*>(got.data()),
                           static_cast<win::INT>(got.size()), 0);
    // A failed recv gives a negative count; it becomes an empty buffer, so the comparison below
    // fails plainly.
    got.resize(n > 0 ? static_cast<size_t>(n) : 0);
    // The reply's header names the far sender, which is the address the datagram was sent to, so
    // header and payload both come back unchanged.
    EXPECT_EQ(got, d);
  }
  // Both clients are gone by now, so the counters of starts are compared and not those of running
  // relays.
  auto s = (*server)->DiagnosticSnapshot();
  EXPECT_EQ(s.tcpRelayStarts, 1);
  EXPECT_EQ(s.udpRelayStarts, 1);
  EXPECT_EQ(s.dialFailures, 0);
  EXPECT_FALSE((*server)->Close());
  EXPECT_EQ((*server)->DiagnosticSnapshot().connections, 0);
}

}  // namespace
