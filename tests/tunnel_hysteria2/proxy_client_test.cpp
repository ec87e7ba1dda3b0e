// The Hysteria2 proxy client end to end: built by NewProxyClient and started in
// the client namespace, through the testbed's node on a VPN node address.
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "base/context.h"
#include "base/dns_message.h"
#include "platform/proxy/hysteria2/pin.h"
#include "platform/proxy/hysteria2/quic_client.h"
#include "platform/proxy/socks_wire.h"
#include "testbed/whoami/whoami_reply.h"
#include "tests/proxy/dns_answer.h"
#include "tests/proxy/peers.h"
#include "tests/tunnel_hysteria2/node_fixture.h"
#include "tests/tunnel_hysteria2/udp_capture.h"
#include "vpn/core/pkg/hysteria2/proxy_client.h"

namespace {

namespace px = tessaline::proxy;
namespace tb = tessaline::testbed;
namespace h2 = tessaline::hysteria2;
using proxytest::Client;

std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> b(n);
  uint32_t x = 2463534242u;
  for (auto& v : b) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    v = static_cast<uint8_t>(x);
  }
  return b;
}

class Hysteria2EndToEnd : public ::testing::Test {
 protected:
  struct quicLimits {
    int keepAlive = 10;
    int idle = 60;
  };

  void SetUp() override {
    if (!tb::topologySupported()) GTEST_SKIP() << "needs root and iproute2";
    tb::TopologyOptions o;
    o.teredo = false;
    auto t = tb::Topology::build(o);
    ASSERT_TRUE(t) << t.error().message();
    topo_ = std::move(*t);
    auto echo = hy2test::echoServer::start(*topo_, topo_->ispNamespace());
    ASSERT_TRUE(echo) << echo.error().message();
    echo_ = std::move(*echo);
  }

  void TearDown() override {
    if (client_) {
      EXPECT_FALSE(client_->Close());
    }
    client_.reset();
    winsock_.reset();
    scope_.reset();
    node_.reset();
    echo_.reset();
    if (topo_) {
      EXPECT_FALSE(topo_->teardown());
    }
  }

  void startNode(const hy2test::nodeArgs& args) {
    auto n = hy2test::node::start(*topo_, args);
    ASSERT_TRUE(n) << n.error().message();
    node_ = std::move(*n);
  }

  // The client in the client namespace, as the direct core makes it, or
  // with other QUIC limits (seconds) written into its document.
  void startClient(const std::string& salamander, const std::string& digest = "",
                   std::optional<quicLimits> limits = std::nullopt) {
    auto s = tb::NamespaceScope::enter(topo_->clientNamespace());
    ASSERT_TRUE(s) << s.error().message();
    scope_ = std::move(*s);
    winsock_.emplace();
    port_ = proxytest::freePort();
    h2::clientSettings cs{node_->endpoint(), hy2test::kPassword, "node.test",
                          " " + (digest.empty() ? node_->digest() : digest) + " ", salamander};
    if (limits) {
      auto doc = h2::buildProxyClientConfig(*h2::splitServerAddress(cs.server), port_, cs);
      auto& q = doc["outbounds"][0]["streamSettings"]["finalmask"]["quicParams"];
      q["keepAlivePeriod"] = limits->keepAlive;
      q["maxIdleTimeout"] = limits->idle;
      auto inst = h2::buildInstance(doc);
      ASSERT_TRUE(inst) << inst.error().message();
      client_ = std::make_unique<h2::ProxyClient>(std::move(*inst));
    } else {
      auto c = h2::NewProxyClient(port_, cs);
      ASSERT_TRUE(c) << c.error().message();
      client_ = std::move(*c);
    }
    base::Error e = client_->Start();
    ASSERT_FALSE(e) << e.message();
  }

  void stopClient() {
    EXPECT_FALSE(client_->Close());
    client_.reset();
    winsock_.reset();
    scope_.reset();
  }

  // The SOCKS reply code of a CONNECT, the connection left open on success.
  int connect(Client& c, const std::string& host, uint16_t port) {
    return proxytest::socksRequest(c, 1, px::socks::encodeAddress({host, port}));
  }

  std::string whoami() {
    Client c(port_);
    if (connect(c, tb::Topology::internetHostAddress(), tb::kWhoamiTcpPort) != 0) return "refused";
    std::string line;
    for (;;) {
      auto b = c.recv(1);
      if (b.empty() || b[0] == '\n') break;
      line.push_back(static_cast<char>(b[0]));
    }
    return line;
  }

  // Sends data through the proxy to the echo and compares what comes back.
  void echoes(const std::vector<uint8_t>& data) {
    Client c(port_);
    ASSERT_EQ(connect(c, "127.0.0.1", echo_->port()), 0);
    std::thread writer([&] {
      for (size_t at = 0; at < data.size(); at += 256 * 1024)
        c.send(
            {data.begin() + static_cast<std::ptrdiff_t>(at),
             data.begin() + static_cast<std::ptrdiff_t>(std::min(data.size(), at + 256 * 1024))});
      c.closeWrite();
    });
    std::vector<uint8_t> got;
    got.reserve(data.size());
    while (got.size() < data.size()) {
      auto b = c.recv(std::min<size_t>(256 * 1024, data.size() - got.size()));
      if (b.empty()) break;
      got.insert(got.end(), b.begin(), b.end());
    }
    writer.join();
    ASSERT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data) << "the echo differs";
    EXPECT_TRUE(c.ended());
  }

  // The engine counts a relayed chunk just after handing it on, so a reader
  // may be a moment ahead: the counters are awaited, within a limit.
  h2::proxyStats statsReaching(const h2::proxyStats& want) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    h2::proxyStats got = client_->Stats();
    while (got != want && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      got = client_->Stats();
    }
    return got;
  }

  std::unique_ptr<tb::Topology> topo_;
  std::unique_ptr<hy2test::echoServer> echo_;
  std::unique_ptr<hy2test::node> node_;
  std::unique_ptr<tb::NamespaceScope> scope_;
  std::optional<proxytest::Winsock> winsock_;
  uint16_t port_ = 0;
  std::unique_ptr<h2::ProxyClient> client_;
};

// Everything a candidate needs, with and without obfuscation: the node's side
// seen by who-am-i, a long transfer intact both ways, a refused target as a
// SOCKS failure, and counters equal to the payload moved.
TEST_F(Hysteria2EndToEnd, CarriesTcpWithAndWithoutSalamander) {
  const std::string refused = tb::Topology::internetHostAddress() + ":9";
  for (const char* mask : {"", "obfuscation-pw"}) {
    SCOPED_TRACE(std::string("salamander \"") + mask + "\"");
    hy2test::nodeArgs args;
    if (*mask) args.salamander = mask;
    args.extra = {"--refuse", refused};
    startNode(args);
    if (HasFatalFailure()) return;
    startClient(mask);
    if (HasFatalFailure()) return;
    EXPECT_EQ(client_->Stats(), (h2::proxyStats{0, 0, true}));

    std::string seen = whoami();
    EXPECT_EQ(seen.rfind("tcp ", 0), 0u) << seen;
    EXPECT_EQ(seen.find(topo_->adapters().at(0).address4), std::string::npos) << seen;
    h2::proxyStats afterWhoami{static_cast<int64_t>(seen.size() + 1), 0, true};
    EXPECT_EQ(statsReaching(afterWhoami), afterWhoami);

    size_t size = *mask ? 8u << 20 : 64u << 20;
    echoes(pattern(size));
    h2::proxyStats after{afterWhoami.received + static_cast<int64_t>(size),
                         static_cast<int64_t>(size), true};
    EXPECT_EQ(statsReaching(after), after);

    Client c(port_);
    int code = proxytest::socksRequest(c, 1, px::socks::encodeAddress({"192.0.2.80", 9}));
    EXPECT_NE(code, 0);
    EXPECT_NE(code, -1);

    stopClient();
    node_.reset();
  }
}

TEST_F(Hysteria2EndToEnd, CarriesUdpEchoAndDns) {
  startNode({.salamander = "pw"});
  if (HasFatalFailure()) return;
  startClient("pw");
  if (HasFatalFailure()) return;
  Client control(port_);
  control.send({5, 1, 0});
  ASSERT_EQ(control.recv(2), (std::vector<uint8_t>{5, 0}));
  control.send({5, 3, 0, 1, 0, 0, 0, 0, 0, 0});
  auto reply = control.recv(10);
  ASSERT_EQ(reply.size(), 10u);
  ASSERT_EQ(reply[1], 0);
  uint16_t relay = static_cast<uint16_t>((reply[8] << 8) | reply[9]);
  auto u = px::openUdp({base::ipAddress::v4(127, 0, 0, 1), 0});
  ASSERT_TRUE(u);
  proxytest::recvLimit(u->get());
  int64_t sent = 0, received = 0;
  auto exchange = [&](const std::string& host, uint16_t port,
                      const std::vector<uint8_t>& payload) -> std::vector<uint8_t> {
    auto wire = px::socks::encodeDatagram(px::socks::encodeAddress({host, port}), payload);
    win::INT len = 0;
    auto to = px::toSockaddr({base::ipAddress::v4(127, 0, 0, 1), relay}, len);
    // UDP may be lost: a few tries, each waiting for its answer.
    for (int attempt = 0; attempt < 3; ++attempt) {
      sent += static_cast<int64_t>(payload.size());
      win::sendto(u->get(), reinterpret_cast<const char*>(wire.data()),
                  static_cast<win::INT>(wire.size()), 0, reinterpret_cast<win::SOCKADDR*>(&to),
                  len);
      uint8_t buf[4096];
      win::INT n = win::recv(u->get(), reinterpret_cast<char*>(buf), sizeof buf, 0);
      if (n <= 0) continue;
      auto d = px::socks::parseDatagram({buf, static_cast<size_t>(n)});
      if (!d) continue;
      received += static_cast<int64_t>(d->payload.size());
      return {d->payload.begin(), d->payload.end()};
    }
    return {};
  };
  auto line = exchange(tb::Topology::internetHostAddress(), tb::kWhoamiUdpPort, {'?'});
  std::string text(line.begin(), line.end());
  EXPECT_EQ(text.rfind("udp ", 0), 0u) << text;

  auto query = base::dns::buildQuery(0x4242, "internet.test", base::dns::kTypeA);
  ASSERT_TRUE(query);
  auto answer = exchange(tb::Topology::dnsServerAddress(), 53, *query);
  auto a = proxytest::readAnswer(answer, 0x4242, "internet.test", base::dns::kTypeA);
  EXPECT_EQ(a.rcode, 0);
  EXPECT_EQ(a.a, (std::vector<std::string>{tb::Topology::internetHostAddress()}));
  h2::proxyStats want{received, sent, true};
  EXPECT_EQ(statsReaching(want), want);
}

}  // namespace

namespace {

namespace q = tessaline::proxy::hysteria2;

// The node speaks standard QUIC and HTTP/3: Debian's example client gets the
// 404 any other request gets.
TEST_F(Hysteria2EndToEnd, ExampleClientGetsTheOrdinary404) {
  startNode({});
  if (HasFatalFailure()) return;
  tb::ChildSpec spec;
  spec.argv = {"timeout",
               "20",
               "gtlsclient",
               "--exit-on-all-streams-close",
               tb::Topology::vpnNodeAddresses().at(0),
               "443",
               "https://node.test/"};
  spec.netns = topo_->clientNamespace();
  auto out = tb::captureCommand(spec);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_NE(out->output.find("[:status: 404]"), std::string::npos) << out->output;
}

// What a candidate that cannot work says, each within the handshake limit:
// a wrong password is the node's 404, a Salamander mismatch either way no
// handshake at all.
TEST_F(Hysteria2EndToEnd, MisconfiguredClientsFailClearlyWithinTheLimit) {
  startNode({.salamander = "node-mask"});
  if (HasFatalFailure()) return;
  auto s = tb::NamespaceScope::enter(topo_->clientNamespace());
  ASSERT_TRUE(s) << s.error().message();
  scope_ = std::move(*s);
  winsock_.emplace();
  struct row {
    const char* what;
    const char* auth;
    std::optional<std::string> mask;
    const char* err;
  } rows[] = {
      {"right", hy2test::kPassword, "node-mask", ""},
      {"wrong password", "other", "node-mask",
       "authentication failed: the server answered status 404"},
      {"no Salamander", hy2test::kPassword, std::nullopt, "QUIC handshake"},
      {"another Salamander", hy2test::kPassword, "other-mask", "QUIC handshake"},
  };
  for (const auto& r : rows) {
    q::quicOptions o;
    o.server = {*base::ipAddress::parse(tb::Topology::vpnNodeAddresses().at(0)), 443};
    o.serverName = "node.test";
    o.pin = *q::parsePin(node_->digest());
    o.auth = r.auth;
    o.salamanderPassword = r.mask;
    auto [ctx, cancel] = base::withTimeout(base::background(), std::chrono::seconds(3));
    auto started = std::chrono::steady_clock::now();
    auto c = q::quicClient::connect(o, nullptr, ctx);
    cancel();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(6)) << r.what;
    if (c) (*c)->close();
    EXPECT_EQ(c.error().message().rfind(r.err, 0), 0u) << r.what << ": " << c.error().message();
  }
}

}  // namespace

namespace {

// Random loss of 5% each way on the node's UDP, in the ISP namespace; the
// rules go with the scope.
class lossRules {
 public:
  explicit lossRules(std::string netns) : netns_(std::move(netns)) { apply("-A"); }
  ~lossRules() { apply("-D"); }
  base::Error error() const { return err_; }

 private:
  void apply(const char* op) {
    for (const char* dir : {"INPUT", "OUTPUT"}) {
      auto r =
          tb::runCommand({"ip", "netns", "exec", netns_, "iptables", op, dir, "-p", "udp",
                          std::string(dir) == "INPUT" ? "--dport" : "--sport", "443", "-m",
                          "statistic", "--mode", "random", "--probability", "0.05", "-j", "DROP"});
      if (!r && !err_) err_ = r.error();
    }
  }
  std::string netns_;
  base::Error err_;
};

// QUIC recovers loss both ways; a node that went away and came back (with its
// identity) resets the old connection, and the next request connects anew.
TEST_F(Hysteria2EndToEnd, SurvivesLossAndANodeRestart) {
  const std::string identity = topo_->hostDir() + "/node-identity.pem";
  startNode({.identity = identity});
  if (HasFatalFailure()) return;
  const std::string digest = node_->digest();
  startClient("");
  if (HasFatalFailure()) return;
  {
    lossRules loss(topo_->ispNamespace());
    ASSERT_FALSE(loss.error()) << loss.error().message();
    echoes(pattern(4u << 20));
  }
  EXPECT_EQ(whoami().rfind("tcp ", 0), 0u);

  node_.reset();
  startNode({.identity = identity});
  if (HasFatalFailure()) return;
  EXPECT_EQ(node_->digest(), digest);
  // The first request may still meet the old connection; the reset ends it.
  std::string seen = whoami();
  if (seen.rfind("tcp ", 0) != 0) seen = whoami();
  EXPECT_EQ(seen.rfind("tcp ", 0), 0u) << seen;
}

}  // namespace

namespace {

// Short limits written into the document: keep-alives hold an idle proxied
// connection past the idle limit, and keep-alives slower than the limit let
// it end, taking the proxied connection with it.
TEST_F(Hysteria2EndToEnd, KeepAlivesHoldAnIdleConnectionPastTheIdleLimit) {
  constexpr int idle = 3;
  struct row {
    const char* what;
    int keepAlive;
    bool held;
  } rows[] = {
      {"keep-alive within the limit", 1, true},
      {"keep-alive beyond the limit", 30, false},
  };
  startNode({});
  if (HasFatalFailure()) return;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    startClient("", "", quicLimits{r.keepAlive, idle});
    if (HasFatalFailure()) return;
    {
      Client c(port_);
      ASSERT_EQ(connect(c, "127.0.0.1", echo_->port()), 0);
      c.send({'a'});
      ASSERT_EQ(c.recv(1), (std::vector<uint8_t>{'a'}));
      // Held: nothing ends it over two idle limits. Not held: it ends once
      // the limit passed, well within the bound.
      auto wait = std::chrono::seconds(r.held ? 2 * idle : idle + 30);
      win::WSAPOLLFD p{c.socket(), win::POLLIN, 0};
      int ready =
          win::WSAPoll(&p, 1, static_cast<win::INT>(std::chrono::milliseconds(wait).count()));
      if (r.held) {
        EXPECT_EQ(ready, 0);
        c.send({'b'});
        EXPECT_EQ(c.recv(1), (std::vector<uint8_t>{'b'}));
      } else {
        EXPECT_EQ(ready, 1);
        EXPECT_TRUE(c.ended());
      }
    }
    stopClient();
  }
}

// What crosses the path to the node: without Salamander QUIC's long headers
// are there to see (the calibration), with it not one of them.
TEST_F(Hysteria2EndToEnd, SalamanderHidesQuicLongHeadersOnThePath) {
  for (const char* mask : {"", "obfuscation-pw"}) {
    SCOPED_TRACE(std::string("salamander \"") + mask + "\"");
    hy2test::nodeArgs args;
    if (*mask) args.salamander = mask;
    startNode(args);
    if (HasFatalFailure()) return;
    auto capture =
        hy2test::udpCapture::start(topo_->clientNamespace(), topo_->adapters().at(0).kernelName,
                                   "udp port 443", topo_->hostDir() + "/path.pcap");
    ASSERT_TRUE(capture) << capture.error().message();
    startClient(mask);
    if (HasFatalFailure()) return;
    EXPECT_EQ(whoami().rfind("tcp ", 0), 0u);
    stopClient();
    auto payloads = (*capture)->finish();
    ASSERT_TRUE(payloads) << payloads.error().message();
    size_t longHeaders = 0;
    for (const auto& p : *payloads) longHeaders += hy2test::quicV1LongHeader(p) ? 1 : 0;
    EXPECT_GT(payloads->size(), 0u) << (*capture)->output();
    if (*mask)
      EXPECT_EQ(longHeaders, 0u) << "of " << payloads->size() << " packets";
    else
      EXPECT_GT(longHeaders, 0u) << "of " << payloads->size() << " packets";
    node_.reset();
  }
}

}  // namespace
