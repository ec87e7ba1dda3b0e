// The loopback SOCKS5 server over the VPN network stack, on the wire on
// 127.0.0.1: replies of RFC 1928, bounded hand-shakes and dials with their
// counters, UDP sessions per destination and the first-sender rule, the
// owner check against another process, and Close with its log lines.
#include <gtest/gtest.h>

#include <thread>

#include "platform/proxy/socket.h"
#include "tests/proxy/foreign.h"
#include "tests/proxy/peers.h"
#include "tests/tunnel_socks/socks_fakes.h"
#include "vpn/client/cmd/tessaline/tunnel/approuter/awg_socks_server_windows.h"

namespace {

using namespace std::chrono_literals;
namespace px = tessaline::proxy;
using bytes = std::vector<uint8_t>;
using proxytest::Client;
using sockstest::FakeDialer;
using sockstest::LogSink;

// Port 0 lets the system choose a free port for each UDP peer.
const px::Endpoint kSocksLoopback{base::ipAddress::v4(127, 0, 0, 1), 0};

bytes concat(bytes a, const bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The greeting without authentication, then the request; the 10-byte reply
// (shorter when the stream ended).
bytes request(Client& c, uint8_t cmd, const bytes& address) {
  // Needs a fresh connection, since the greeting can be sent only once. An empty result means that
  // the server did not accept the method.
  c.send({5, 1, 0});
  if (c.recv(2) != bytes{5, 0}) return {};
  c.send(concat({5, cmd, 0}, address));
  return c.recv(10);
}

// Addresses as they stand on the wire: type 1, four address bytes, port 0, 53 = 53. The two differ
// in the address alone, so sessions keyed by port would be mixed up.
const bytes kDest1 = {1, 192, 0, 2, 1, 0, 53};
const bytes kDest2 = {1, 192, 0, 2, 2, 0, 53};

// A program's UDP side. It keeps one socket for its whole life, so all its datagrams come from the
// same port, which the first-sender rule depends on.
class UdpPeer {
 public:
  UdpPeer() {
    auto s = px::openUdp(kSocksLoopback);
    EXPECT_TRUE(s.ok());
    s_ = std::move(*s);
    proxytest::recvLimit(s_.get());
  }
  void send(uint16_t port, const bytes& address, const std::string& payload) {
    bytes d = concat({0, 0, 0}, address);
    d.insert(d.end(), payload.begin(), payload.end());
    sendRaw(port, d);
  }
  void sendRaw(uint16_t port, const bytes& d) {
    win::INT len = 0;
    win::SOCKADDR_STORAGE to = px::toSockaddr({kSocksLoopback.ip, port}, len);
    win::sendto(s_.get(), reinterpret_cast<const char*>(d.data()), static_cast<win::INT>(d.size()),
                0, reinterpret_cast<win::SOCKADDR*>(&to), len);
  }
  bytes recv() {
    // Large enough for any UDP datagram over IPv4, so an answer is not cut short.
    bytes buf(65535);
    win::INT n = win::recv(s_.get(), reinterpret_cast<char*>(buf.data()),
                           static_cast<win::INT>(buf.size()), 0);
    // An error and an empty datagram both give an empty result.
    buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buf;
  }

 private:
  px::Socket s_;
};

// The reply code, -1 for a short reply.
int rep(const bytes& reply) {
  // -1 lies outside the range of a reply byte, so a cut-off reply cannot pass for a code.
  return reply.size() == 10 ? reply[1] : -1;
}

// Builds the answer expected from the echo as well: it carries the destination's address in its
// header, just like the datagram sent.
bytes datagram(const bytes& address, const std::string& payload) {
  bytes d = concat({0, 0, 0}, address);
  d.insert(d.end(), payload.begin(), payload.end());
  return d;
}

class SocksServer : public ::testing::Test {
 protected:
  void start(tessaline::awgSocksServerOptions o = {}) {
    // Replaces any log hook in the options. The sink is captured as a shared pointer, so a line
    // logged late, such as that of a drained dial, still has somewhere to go.
    o.log = [sink = log_](const std::string& line) { sink->add(line); };
    auto s = tessaline::startAWGSocksServer(dialer_, {"AmneziaWG"}, o);
    ASSERT_TRUE(s.ok()) << s.error().message();
    server_ = *s;
  }
  void TearDown() override {
    // Held dials ignore their context, so without this one left over from a failed test would wait
    // for good.
    dialer_->release();
    if (server_) (void)server_->Close();
  }
  uint16_t port() const { return static_cast<uint16_t>(server_->Port()); }

  // Declared first, so it is destroyed after the server and whatever sockets that still holds.
  proxytest::Winsock winsock_;
  std::shared_ptr<FakeDialer> dialer_ = std::make_shared<FakeDialer>();
  std::shared_ptr<LogSink> log_ = std::make_shared<LogSink>();
  std::shared_ptr<tessaline::awgSocksServer> server_;
};

TEST_F(SocksServer, RefusalsOnTheWire) {
  start();
  {
    SCOPED_TRACE("only username/password offered");
    Client c(port());
    // One method is offered, number 2, and the server takes only 0; 0xFF says that none is
    // acceptable.
    c.send({5, 1, 2});
    EXPECT_EQ(c.recv(2), (bytes{5, 0xFF}));
    EXPECT_TRUE(c.ended());
  }
  struct Row {
    const char* name;
    uint8_t cmd;
    bytes address;
    uint8_t rep;
  };
  const Row rows[] = {
      {"BIND", 2, {1, 127, 0, 0, 1, 0, 80}, 7},
      {"unknown command", 9, {1, 127, 0, 0, 1, 0, 80}, 7},
      {"address type 2", 1, {2, 127, 0, 0, 1, 0, 80}, 8},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Client c(port());
    // Failure replies name 127.0.0.1 and port 0.
    EXPECT_EQ(request(c, r.cmd, r.address), (bytes{5, r.rep, 0, 1, 127, 0, 0, 1, 0, 0}));
    EXPECT_TRUE(c.ended());
  }
  // Each refusal came before a dial was tried.
  EXPECT_TRUE(dialer_->calls().empty());
}

TEST_F(SocksServer, SilentClientIsDisconnectedAtTheHandshakeLimit) {
  tessaline::awgSocksServerOptions o;
  o.handshakeLimit = 200ms;
  start(o);
  Client c(port());
  c.send({5, 1});  // half a greeting, then nothing
  EXPECT_TRUE(c.ended());
}

TEST_F(SocksServer, UnansweredConnectRepliesFiveAtTheDialLimit) {
  tessaline::awgSocksServerOptions o;
  o.dialLimit = 200ms;
  start(o);
  // From here DialContext records the call and blocks, so the dial limit is what ends the request.
  dialer_->hold();
  Client c(port());
  EXPECT_EQ(rep(request(c, 1, {1, 192, 0, 2, 9, 0, 80})), 5);
  auto s = server_->DiagnosticSnapshot();
  EXPECT_EQ(s.dialAttempts, 1);
  EXPECT_EQ(s.dialFailures, 1);
  // A timeout counts as a failure too, so both counters rise by one for this single attempt.
  EXPECT_EQ(s.dialTimeouts, 1);
  EXPECT_EQ(s.tcpRelayStarts, 0);
  EXPECT_EQ(dialer_->calls(), (std::vector<std::string>{"tcp 192.0.2.9:80"}));
  // The connection that arrives after the limit is closed, never leaked.
  dialer_->release();
  auto late = dialer_->conn(0);
  ASSERT_TRUE(late);
  EXPECT_TRUE(late->waitClosed());
}

TEST_F(SocksServer, ConnectRepliesWithTheIPv4FormOfTheLocalAddress) {
  struct Row {
    const char* name;
    const char* local;
    bytes address;  // of the reply
  };
  const Row rows[] = {
      {"IPv4", "10.0.0.2", {10, 0, 0, 2}},
      {"IPv4-mapped", "::ffff:10.0.0.3", {10, 0, 0, 3}},
      {"IPv6", "fd00::2", {0, 0, 0, 0}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The server takes its dialler at start, so each row gets a new one before start(), with an
    // empty list of calls.
    dialer_ =
        std::make_shared<FakeDialer>(netstack::Endpoint{*base::ipAddress::parse(r.local), 40000});
    start();
    Client c(port());
    // Type 3 is a name with its length first: 8 for "site.tst", then port 1, 187 = 1 * 256 + 187 =
    // 443. The reply's port 0x9c, 0x40 is the dialler's 40000.
    EXPECT_EQ(request(c, 1, {3, 8, 's', 'i', 't', 'e', '.', 't', 's', 't', 1, 187}),
              concat(concat({5, 0, 0, 1}, r.address), {0x9c, 0x40}));
    c.send({'p', 'i', 'n', 'g'});
    EXPECT_EQ(c.recv(4), (bytes{'p', 'i', 'n', 'g'}));
    // The name reaches the dialler as text, not resolved by the server.
    EXPECT_EQ(dialer_->calls(), (std::vector<std::string>{"tcp site.tst:443"}));
    EXPECT_EQ(server_->DiagnosticSnapshot().tcpRelays, 1);
    (void)server_->Close();
    server_.reset();
  }
}

// A client that half-closes after its request still gets the reply, and
// the relay ends once the far side has ended too.
TEST_F(SocksServer, HalfClosedRequestStillGetsItsReply) {
  start();
  Client c(port());
  ASSERT_EQ(request(c, 1, {1, 10, 0, 0, 9, 0, 80}), (bytes{5, 0, 0, 1, 10, 0, 0, 2, 0x9c, 0x40}));
  auto remote = dialer_->conn(0);
  ASSERT_TRUE(remote);
  // Set before anything is sent; otherwise the echo could come back ahead of the half-close and
  // the test would prove nothing.
  remote->answerAfterHalfClose();
  c.send({'G', 'E', 'T'});
  c.closeWrite();
  // Arrives only if the server passed the client's half-close on to the far connection as
  // CloseWrite, without ending the other direction.
  EXPECT_EQ(c.recv(3), (bytes{'G', 'E', 'T'}));
  (void)remote->Close();
  EXPECT_TRUE(c.ended());
}

TEST_F(SocksServer, OneUdpSessionPerDestinationAllEndedWithTheConnection) {
  start();
  auto c = std::make_unique<Client>(port());
  bytes reply = request(*c, 3, {1, 0, 0, 0, 0, 0, 0});
  ASSERT_EQ(reply.size(), 10u);
  ASSERT_EQ(bytes(reply.begin(), reply.begin() + 8), (bytes{5, 0, 0, 1, 127, 0, 0, 1}));
  uint16_t udpPort = static_cast<uint16_t>(reply[8] << 8 | reply[9]);

  UdpPeer app;
  app.send(udpPort, kDest1, "one");
  EXPECT_EQ(app.recv(), datagram(kDest1, "one"));
  // The same destination again: three datagrams lead to two dials, as the calls below show.
  app.send(udpPort, kDest1, "two");
  EXPECT_EQ(app.recv(), datagram(kDest1, "two"));
  app.send(udpPort, kDest2, "three");
  EXPECT_EQ(app.recv(), datagram(kDest2, "three"));
  EXPECT_EQ(dialer_->calls(), (std::vector<std::string>{"udp 192.0.2.1:53", "udp 192.0.2.2:53"}));
  auto s = server_->DiagnosticSnapshot();
  EXPECT_EQ(s.udpRelays, 1);
  EXPECT_EQ(s.udpRelayStarts, 1);
  EXPECT_EQ(s.connections, 4);  // client, UDP socket, two sessions

  c.reset();  // the association ends with its TCP connection
  for (size_t i = 0; i < 2; ++i) {
    // Each dial was answered before the next began, so index 0 is the session of kDest1 and 1 that
    // of kDest2.
    auto session = dialer_->conn(i);
    ASSERT_TRUE(session);
    EXPECT_TRUE(session->waitClosed()) << "session " << i;
  }
}

TEST_F(SocksServer, StrayDatagramsAreDropped) {
  start();
  Client c(port());
  bytes reply = request(c, 3, {1, 0, 0, 0, 0, 0, 0});
  ASSERT_EQ(reply.size(), 10u);
  uint16_t udpPort = static_cast<uint16_t>(reply[8] << 8 | reply[9]);
  UdpPeer app, other;
  app.send(udpPort, kDest1, "first");
  // Waiting for this answer makes app the first sender before other sends anything.
  EXPECT_EQ(app.recv(), datagram(kDest1, "first"));
  // Goes to kDest2, as does the fragment after it: had either been relayed, a second dial would
  // show in the calls.
  other.send(udpPort, kDest2, "another port of 127.0.0.1");
  app.sendRaw(udpPort, concat({0, 0, 1}, concat(kDest2, {'f', 'r', 'a', 'g'})));
  app.sendRaw(udpPort, {0, 0, 0, 2, 1, 2, 3, 4, 0, 53});  // address type 2
  // Ends before the address type, so there is no destination to read.
  app.sendRaw(udpPort, {0, 0, 0});
  // Datagrams of one association are served in order: once the next one of
  // the client is answered, the stray ones were seen and dropped.
  app.send(udpPort, kDest1, "again");
  EXPECT_EQ(app.recv(), datagram(kDest1, "again"));
  EXPECT_EQ(dialer_->calls(), (std::vector<std::string>{"udp 192.0.2.1:53"}));
}

TEST_F(SocksServer, ConnectionFromAnotherProcessIsRefused) {
  start();
  EXPECT_EQ(proxytest::foreignGreeting(port()), 0) << "0: closed without an answer";
  // The refusal concerns that one connection; the server goes on serving its own process.
  Client own(port());
  own.send({5, 1, 0});
  EXPECT_EQ(own.recv(2), (bytes{5, 0}));
}

TEST_F(SocksServer, CloseDuringARelayEndsItAndLogsOnce) {
  start();
  Client c(port());
  ASSERT_EQ(rep(request(c, 1, {1, 192, 0, 2, 80, 0, 80})), 0);
  // The echoed byte proves that the relay is running before Close, so the counts in the log line
  // are settled.
  c.send({'x'});
  ASSERT_EQ(c.recv(1), (bytes{'x'}));
  auto remote = dialer_->conn(0);
  ASSERT_TRUE(remote);

  EXPECT_FALSE(server_->Close());
  EXPECT_TRUE(c.ended());
  EXPECT_TRUE(remote->waitClosed());
  EXPECT_EQ(log_->count("netstack SOCKS shutdown started; "), 1u);
  // The two tracked connections are the client's and the dialled one; the dial has finished, hence
  // dials=0.
  EXPECT_EQ(log_->waitFor("netstack SOCKS shutdown started; "),
            "netstack SOCKS shutdown started; transport=AmneziaWG tracked_connections=2 "
            "handlers=1 dials=0 tcp_relays=1 udp_relays=0 dial_attempts=1 dial_failures=0 "
            "dial_timeouts=0 tcp_relay_starts=1 udp_relay_starts=0");
  std::string finished = log_->waitFor("netstack SOCKS shutdown finished; ");
  EXPECT_NE(finished.find(" tracked_connections=0 handlers=0 dials=0 detached_dials=0 "
                          "tcp_relays=0 udp_relays=0 dial_attempts=1 "),
            std::string::npos)
      << finished;
  // A second Close succeeds again and adds no line.
  size_t lines = log_->lines().size();
  EXPECT_FALSE(server_->Close());
  EXPECT_EQ(log_->lines().size(), lines);
  EXPECT_EQ(server_->DiagnosticSnapshot().connections, 0);
}

TEST_F(SocksServer, CloseAbandonsADialInProgress) {
  start();
  dialer_->hold();
  Client c(port());
  // Sent by hand, since request() would wait for a reply while the dial is held.
  c.send({5, 1, 0});
  ASSERT_EQ(c.recv(2), (bytes{5, 0}));
  c.send({5, 1, 0, 1, 192, 0, 2, 7, 0, 80});
  // Makes sure that the dial has begun; a Close before it would leave nothing to abandon.
  ASSERT_TRUE(dialer_->waitCalls(1));

  EXPECT_FALSE(server_->Close());
  // The abandoned dial's reply 5 may reach the client before its connection
  // is closed with the server; nothing else may.
  bytes reply = c.recv(10);
  EXPECT_TRUE(reply.empty() || rep(reply) == 5) << reply.size();
  EXPECT_TRUE(c.ended());
  std::string finished = log_->waitFor("netstack SOCKS shutdown finished; ");
  // Close came back while the dial was still blocked, so it is counted as running and as detached.
  EXPECT_NE(finished.find(" dials=1 detached_dials=1 "), std::string::npos) << finished;
  // Abandoned by Close and not by its limit: a failure, but no timeout.
  EXPECT_NE(finished.find(" dial_failures=1 dial_timeouts=0 "), std::string::npos) << finished;
  // Lets the detached dial return; the drained line and the late connection can appear only after
  // this.
  dialer_->release();
  std::string drained = log_->waitFor("netstack SOCKS detached dials drained; ");
  EXPECT_TRUE(drained.starts_with(
      "netstack SOCKS detached dials drained; transport=AmneziaWG count=1 total_duration="))
      << drained;
  auto late = dialer_->conn(0);
  ASSERT_TRUE(late);
  EXPECT_TRUE(late->waitClosed());
}

}  // namespace
