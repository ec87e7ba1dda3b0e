// The engine's "tun" inbound on the product's Wintun adapter, in a testbed
// client namespace with a wired and a wireless adapter. The host's programs
// reach the internet host through the adapter; "direct" leaves by the
// wireless adapter, "vpn" is a SOCKS outbound to a second instance that
// leaves by the wired one, so who-am-i tells the paths apart.
#include <gtest/gtest.h>
#include <net/if.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/dns_message.h"
#include "base/utf16.h"
#include "client/wintun/embedded_wintun.h"
#include "client/wintun/wintun.h"
#include "platform/proxy/instance.h"
#include "platform/proxy/log.h"
#include "platform/proxy/socket.h"
#include "platform/proxy/tun_device.h"
#include "platform/win/netioapi.h"
#include "platform/win/winsock2.h"
#include "testbed/topology/topology.h"
#include "testbed/whoami/whoami_reply.h"
#include "tests/proxy/dns_answer.h"
#include "tests/proxy_tun/host_peers.h"
#include "vpn/client/cmd/tessaline/tunnel/approuter/engine_tun_windows.h"

namespace {

namespace px = tessaline::proxy;
namespace tb = tessaline::testbed;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr char kTunName[] = "TessalineApps";
constexpr char kTunAddress[] = "10.255.0.1";
constexpr char kDnsAddress[] = "10.255.0.53";  // any address behind the adapter

// The access messages of the file log, awaited as they come.
class Journal {
 public:
  void add(const px::LogMessage& m) {
    if (const auto* a = std::get_if<px::AccessMessage>(&m)) {
      std::lock_guard lock(mu_);
      access_.push_back(*a);
      cv_.notify_all();
    }
  }
  // The first message to `to`, waiting for it at most limit.
  std::optional<px::AccessMessage> waitTo(const std::string& to, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    std::optional<px::AccessMessage> found;
    cv_.wait_for(lock, limit, [&] {
      for (const auto& a : access_) {
        if (a.to == to) found = a;
      }
      return found.has_value();
    });
    return found;
  }
  size_t countTo(const std::string& to) {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& a : access_) n += a.to == to;
    return n;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<px::AccessMessage> access_;
};

struct WinsockScope {
  WinsockScope() {
    win::WSADATA d{};
    EXPECT_EQ(win::WSAStartup(0x0202, &d), 0);
  }
  ~WinsockScope() { win::WSACleanup(); }
};

class EngineTun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tb::topologySupported() || access("/dev/net/tun", R_OK | W_OK) != 0)
      GTEST_SKIP() << "needs root, iproute2 and /dev/net/tun";
    tb::TopologyOptions o;
    o.variant = tb::Variant::wifiPlusEthernet;
    o.teredo = false;
    auto t = tb::Topology::build(o);
    ASSERT_TRUE(t) << t.error().message();
    topo_ = std::move(*t);
    auto s = tb::NamespaceScope::enter(topo_->clientNamespace());
    ASSERT_TRUE(s) << s.error().message();
    scope_ = std::move(*s);
    winsock_.emplace();
    ASSERT_FALSE(tessaline::wintun::configureEmbeddedWintun());
    tessaline::registerEngineTunOpener();
    topo_->dns().setRecord("site.test", tb::Topology::internetHostAddress());
    for (const char* name : {"other.test", "www.site.test", "tls.site.test", "quic.site.test"})
      topo_->dns().setRecord(name, tb::Topology::internetHostAddress());
    px::setFileLogHandlerCreator([this](const std::string&) -> base::Result<px::FileLogHandler> {
      return px::FileLogHandler([this](const px::LogMessage& m) { journal_.add(m); });
    });

    vpnPort_ = freeLoopbackPort();
    auto vpn = px::createFromJson(vpnDocument().dump());
    ASSERT_TRUE(vpn) << vpn.error().message();
    vpn_ = std::move(*vpn);
    ASSERT_FALSE(vpn_->start());
    startRouter();
  }

  void TearDown() override {
    if (router_) {
      EXPECT_FALSE(router_->close());
    }
    router_.reset();
    if (vpn_) {
      EXPECT_FALSE(vpn_->close());
    }
    vpn_.reset();
    px::setFileLogHandlerCreator({});
    px::setTunDeviceOpener({});
    winsock_.reset();
    scope_.reset();
    if (topo_) {
      EXPECT_FALSE(topo_->teardown());
    }
  }

  // Creating the instance opens the adapter; it gets an address and the
  // test's routes, as the product's interface set-up would give it.
  void startRouter() {
    auto r = px::createFromJson(routerDocument().dump(), limits_);
    ASSERT_TRUE(r) << r.error().message();
    router_ = std::move(*r);
    tunLink_ = kernelName(kTunName);
    ASSERT_FALSE(tunLink_.empty());
    ip({"addr", "add", std::string(kTunAddress) + "/24", "dev", tunLink_});
    ip({"link", "set", tunLink_, "up"});
    ip({"route", "add", tb::Topology::internetHostAddress() + "/32", "dev", tunLink_});
    ip({"route", "add", "198.18.0.0/15", "dev", tunLink_});
    ASSERT_FALSE(router_->start());
  }

  void restartRouter() {
    ASSERT_FALSE(router_->close());
    router_.reset();
    startRouter();
  }

  static uint16_t freeLoopbackPort() {
    auto l = px::listenTcp({base::ipAddress::v4(127, 0, 0, 1), 0});
    return l ? px::localEndpoint(l->get())->port : 0;
  }

  static std::string kernelName(const std::string& alias) {
    win::NET_LUID luid{};
    auto wide = base::toUtf16(alias);
    if (!wide) return "";
    if (win::ConvertInterfaceAliasToLuid(reinterpret_cast<win::PCWSTR>(wide->c_str()), &luid) != 0)
      return "";
    win::NET_IFINDEX index = 0;
    if (win::ConvertInterfaceLuidToIndex(&luid, &index) != 0) return "";
    char name[IF_NAMESIZE] = {};
    return if_indextoname(index, name) ? name : "";
  }

  void ip(std::vector<std::string> args) {
    args.insert(args.begin(), {"ip", "-n", topo_->clientNamespace()});
    auto out = tb::runCommand(args);
    ASSERT_TRUE(out) << out.error().message();
  }

  const tb::PhysicalAdapter& wired() const { return topo_->adapters().at(0); }
  const tb::PhysicalAdapter& wireless() const { return topo_->adapters().at(1); }

  json vpnDocument() const {
    return json{{"dns",
                 {{"queryStrategy", "UseIPv4"},
                  {"servers", {{{"address", tb::Topology::dnsServerAddress()}}}}}},
                {"inbounds",
                 {{{"tag", "socks-in"},
                   {"listen", "127.0.0.1"},
                   {"port", vpnPort_},
                   {"protocol", "socks"},
                   {"settings", {{"udp", true}, {"ip", "127.0.0.1"}}}}}},
                {"outbounds",
                 {{{"tag", "out"},
                   {"protocol", "freedom"},
                   {"settings", {{"targetStrategy", "UseIPv4"}}},
                   {"streamSettings", {{"sockopt", {{"interface", wired().alias}}}}}}}}};
  }

  json routerDocument() const {
    auto field = [](json rule) {
      rule["type"] = "field";
      return rule;
    };
    return json{
        {"log", {{"loglevel", "warning"}, {"access", "journal"}, {"dnsLog", true}}},
        {"dns",
         {{"disableFallbackIfMatch", true},
          {"queryStrategy", "UseIPv4"},
          {"servers",
           {{{"address", "fakedns"}, {"domains", {"domain:site.test"}}, {"skipFallback", true}},
            {{"address", tb::Topology::dnsServerAddress()}, {"tag", "physical-dns"}}}}}},
        {"fakedns", {{"ipPool", "198.18.0.0/15"}, {"poolSize", 64}}},
        {"inbounds",
         {{{"tag", "apps-in"},
           {"protocol", "tun"},
           {"settings", {{"name", kTunName}, {"mtu", 1400}}},
           {"sniffing",
            {{"enabled", true},
             {"destOverride", {"http", "tls", "quic", "fakedns"}},
             {"routeOnly", false}}}}}},
        {"outbounds",
         {{{"tag", "vpn"},
           {"protocol", "socks"},
           {"settings", {{"address", "127.0.0.1"}, {"port", vpnPort_}}}},
          {{"tag", "direct"},
           {"protocol", "freedom"},
           {"settings", {{"targetStrategy", "UseIPv4"}}},
           {"streamSettings", {{"sockopt", {{"interface", wireless().alias}}}}}},
          {{"tag", "dns-out"}, {"protocol", "dns"}, {"settings", json::object()}}}},
        {"routing",
         {{"domainStrategy", "AsIs"},
          {"rules",
           {field({{"inboundTag", {"physical-dns"}}, {"outboundTag", "direct"}}),
            field({{"inboundTag", {"apps-in"}}, {"port", "53"}, {"outboundTag", "dns-out"}}),
            field({{"inboundTag", {"apps-in"}}, {"process", {"curl"}}, {"outboundTag", "vpn"}}),
            field({{"inboundTag", {"apps-in"}},
                   {"domain", {"domain:site.test"}},
                   {"outboundTag", "vpn"}}),
            field({{"inboundTag", {"apps-in"}}, {"outboundTag", "direct"}})}}}}};
  }

  // Who-am-i's view of a caller: the source address it saw.
  static std::string seenFrom(const std::string& line) {
    auto seen = tb::parseWhoamiReply(line);
    return seen ? seen->address.String() : "no answer: " + line;
  }

  std::unique_ptr<tb::Topology> topo_;
  std::unique_ptr<tb::NamespaceScope> scope_;
  std::optional<WinsockScope> winsock_;
  Journal journal_;
  px::Limits limits_ = [] {
    px::Limits l;
    l.sniff = 300ms;
    return l;
  }();
  uint16_t vpnPort_ = 0;
  std::unique_ptr<px::Instance> vpn_, router_;
  std::string tunLink_;
};

const std::string kWhoamiTo = "tcp:192.0.2.80:7007";

TEST_F(EngineTun, ConnectionsAreRoutedByTheirSniffedName) {
  struct Row {
    const char* what;
    std::string send;
    std::string to;  // as the journal names the destination
    const char* outbound;
  };
  const std::vector<Row> rows = {
      {"the server speaks first: no name within the wait", "", kWhoamiTo, "direct"},
      {"an HTTP Host of a listed name", "GET / HTTP/1.1\r\nHost: www.site.test\r\n\r\n",
       "tcp:www.site.test:7007", "vpn"},
      {"an HTTP Host of another name, resolved by the engine",
       "GET / HTTP/1.1\r\nHost: other.test:7007\r\n\r\n", "tcp:other.test:7007", "direct"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    std::string line = tuntest::tcpLine(tb::Topology::internetHostAddress(), 7007, r.send);
    const auto& via = std::string(r.outbound) == "vpn" ? wired() : wireless();
    EXPECT_EQ(seenFrom(line), via.address4);
    auto a = journal_.waitTo(r.to, 5s);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->inboundTag, "apps-in");
    EXPECT_EQ(a->outboundTag, r.outbound);
    EXPECT_EQ(a->from.rfind(std::string(kTunAddress) + ":", 0), 0u) << a->from;
  }
}

TEST_F(EngineTun, BytesAndDatagramsArriveWholeBothWays) {
  tuntest::EchoServer echo(topo_->internetNamespace(), 7100);
  ASSERT_TRUE(echo.listening());
  const std::string host = tb::Topology::internetHostAddress();
  // The request read while sniffing goes out first, then the rest.
  std::string request = "GET / HTTP/1.1\r\nHost: site.test\r\n\r\n";
  for (int i = 0; request.size() < (256 << 10); ++i) request += std::to_string(i * 7919) + ",";
  EXPECT_TRUE(tuntest::tcpEcho(host, 7100, request));
  auto a = journal_.waitTo("tcp:site.test:7100", 5s);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->outboundTag, "vpn");
  std::string plain(100 << 10, 'x');
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = char('a' + (i * 31 + i / 977) % 26);
  EXPECT_TRUE(tuntest::tcpEcho(host, 7100, plain));
  a = journal_.waitTo("tcp:" + host + ":7100", 5s);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->outboundTag, "direct");
  // A UDP flow is answered through the same flow.
  EXPECT_EQ(seenFrom(tuntest::udpLine(host, 7007, "who")), wireless().address4);
}

TEST_F(EngineTun, RealClientsAreRoutedByProcessAndByName) {
  const std::string host = tb::Topology::internetHostAddress();
  const std::string ns = topo_->clientNamespace();
  // curl goes by "vpn" for its process, whatever the name.
  auto curl = tb::captureCommand({{"curl", "--http0.9", "-s", "-m", "10", "--resolve",
                                   "other.test:7007:" + host, "http://other.test:7007/"},
                                  ns});
  ASSERT_TRUE(curl) << curl.error().message();
  EXPECT_EQ(seenFrom(curl->output.substr(0, curl->output.find('\n'))), wired().address4);
  auto a = journal_.waitTo("tcp:other.test:7007", 5s);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->outboundTag, "vpn");

  // A TLS ClientHello's server name, at an address the name never resolved to.
  auto tls = tb::captureCommand({{"openssl", "s_client", "-connect", host + ":7007", "-servername",
                                  "tls.site.test", "-verify_quiet"},
                                 ns});
  ASSERT_TRUE(tls) << tls.error().message();
  a = journal_.waitTo("tcp:tls.site.test:7007", 5s);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->outboundTag, "vpn");

  // A QUIC Initial's server name; the client gives up on its own.
  tb::ChildSpec quic;
  // By name, resolved through the namespace's resolver: with an address
  // for its host this client names "localhost".
  quic.argv = {"ip",      "netns",        "exec",           ns,    "gtlsclient",
               "--quiet", "--timeout=5s", "quic.site.test", "7007"};
  auto q = tb::ChildProcess::start(quic);
  ASSERT_TRUE(q) << q.error().message();
  a = journal_.waitTo("udp:quic.site.test:7007", 10s);
  q->stop();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->outboundTag, "vpn");
}

using proxytest::Answer;
using proxytest::readAnswer;

TEST_F(EngineTun, QueriesAreAnsweredByTheEngineAndFakeAddressesRouteByName) {
  auto ask = [&](const std::string& name, uint16_t qtype, bool tcp) {
    auto q = base::dns::buildQuery(0x4242, name, qtype);
    EXPECT_TRUE(q);
    return readAnswer(tuntest::dnsExchange(kDnsAddress, *q, tcp), 0x4242, name, qtype);
  };
  size_t before = topo_->dns().queries();
  Answer fake = ask("site.test", base::dns::kTypeA, false);
  ASSERT_EQ(fake.a.size(), 1u);
  EXPECT_TRUE(base::ipPrefix::parse("198.18.0.0/15")->contains(*base::ipAddress::parse(fake.a[0])));
  EXPECT_EQ(topo_->dns().queries(), before) << "a listed name never reaches a server";

  Answer v6 = ask("other.test", base::dns::kTypeAAAA, false);
  EXPECT_EQ(v6.rcode, 0);
  EXPECT_TRUE(v6.a.empty());
  Answer overTcp = ask("other.test", base::dns::kTypeA, true);
  EXPECT_EQ(overTcp.rcode, 0);
  EXPECT_EQ(overTcp.a, std::vector<std::string>{tb::Topology::internetHostAddress()});

  // The fake address stands for its name: routed by it, dialled by it.
  EXPECT_EQ(seenFrom(tuntest::tcpLine(fake.a[0], 7007)), wired().address4);
  auto a = journal_.waitTo("tcp:site.test:7007", 5s);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->outboundTag, "vpn");
}

TEST_F(EngineTun, DirectTrafficLeavesOnThePhysicalLinkAndNeverReentersTheAdapter) {
  // Everything of the host goes into the adapter now.
  ip({"route", "add", "default", "dev", tunLink_, "metric", "1"});
  auto wire = tuntest::Capture::start(topo_->clientNamespace(), wireless().kernelName,
                                      "tcp and dst host 192.0.2.80 and dst port 7007");
  ASSERT_TRUE(wire);
  auto tun =
      tuntest::Capture::start(topo_->clientNamespace(), tunLink_,
                              "src host " + wireless().address4 + " or (udp and dst port 9)");
  ASSERT_TRUE(tun);

  EXPECT_EQ(seenFrom(tuntest::tcpLine(tb::Topology::internetHostAddress(), 7007)),
            wireless().address4);
  EXPECT_TRUE(wire->waitFor(wireless().address4 + ".", 10s));
  // A datagram of the host after it: once it shows on the adapter, whatever
  // came in before it has shown too.
  tuntest::sendUdp(tb::Topology::internetHostAddress(), 9, "marker");
  ASSERT_TRUE(tun->waitFor("192.0.2.80.9:", 10s));
  for (const std::string& l : tun->lines())
    EXPECT_EQ(l.find("IP " + wireless().address4 + "."), std::string::npos) << l;
  EXPECT_EQ(journal_.countTo(kWhoamiTo), 1u) << "the outbound's own connection came back in";
}

TEST_F(EngineTun, CloseEndsLiveConnectionsThreadsAndTheAdapter) {
  // A TCP connection answered and ended by the server, still open on the
  // host's side, and a UDP flow.
  auto liveFlows = [&] {
    auto held =
        std::make_unique<tuntest::OpenConnection>(tb::Topology::internetHostAddress(), 7007);
    EXPECT_TRUE(held->connected());
    EXPECT_EQ(seenFrom(held->line()), wireless().address4);
    EXPECT_EQ(seenFrom(tuntest::udpLine(tb::Topology::internetHostAddress(), 7007, "who")),
              wireless().address4);
    auto q = base::dns::buildQuery(7, "other.test", base::dns::kTypeA);
    EXPECT_TRUE(q);
    EXPECT_FALSE(tuntest::dnsExchange(kDnsAddress, *q, false).empty());
    return held;
  };
  // What an instance leaves behind is measured against a time without one,
  // once the process-wide helpers (timers, the host's tables) have started.
  auto warm = liveFlows();
  ASSERT_FALSE(router_->close());
  router_.reset();
  warm.reset();
  size_t threads = tuntest::threadCount(), fds = tuntest::fdCount();

  startRouter();
  auto held = liveFlows();
  ASSERT_FALSE(router_->close());
  router_.reset();
  held.reset();
  EXPECT_EQ(tuntest::threadCount(), threads);
  EXPECT_EQ(tuntest::fdCount(), fds);
  auto gone = tessaline::wintun::OpenAdapter(kTunName);
  ASSERT_FALSE(gone);
  EXPECT_EQ(base::winErrorCode(gone.error()), win::ERROR_FILE_NOT_FOUND);
}

// What the engine gives back shows in the process's tables without a notice:
// looked at until it does, within limit.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Hundreds of flows at once, as a page's QUIC connections or lookups to many
// servers open them: every one is answered, and flows left open hold no
// thread. Only their set-up (and a lookup its answer) takes one for a while,
// from threads parked for the next burst, so three bursts left open together
// cost fewer threads than the flows of two.
TEST_F(EngineTun, BurstsOfUdpFlowsAreAnsweredAndOpenFlowsHoldNoThreads) {
  const std::string host = tb::Topology::internetHostAddress();
  auto query = base::dns::buildQuery(0x4244, "site.test", base::dns::kTypeA);
  ASSERT_TRUE(query);
  struct Row {
    const char* what;
    std::string to;
    uint16_t port;
    std::string send;
    std::function<bool(const std::string&)> answered;
  };
  const std::vector<Row> rows = {
      {"who-am-i by the direct outbound", host, 7007, "who",
       [&](const std::string& d) {
         return seenFrom(d.substr(0, d.find('\n'))) == wireless().address4;
       }},
      {"lookups answered by the engine", kDnsAddress, 53, std::string(query->begin(), query->end()),
       [](const std::string& d) {
         Answer a = readAnswer(std::vector<uint8_t>(d.begin(), d.end()), 0x4244, "site.test",
                               base::dns::kTypeA);
         return a.rcode == 0 && a.a.size() == 1;
       }},
  };
  constexpr size_t kFlows = 256;
  constexpr int kBursts = 3;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    std::vector<std::string> one = tuntest::udpBurst(r.to, r.port, r.send, 1, 10s);
    ASSERT_TRUE(r.answered(one[0]));
    size_t threads = tuntest::threadCount();
    for (int burst = 0; burst < kBursts; ++burst) {
      size_t answered = 0;
      for (const std::string& d : tuntest::udpBurst(r.to, r.port, r.send, kFlows, 20s))
        answered += r.answered(d);
      EXPECT_EQ(answered, kFlows) << "burst " << burst;
    }
    EXPECT_LT(tuntest::threadCount(), threads + 2 * kFlows)
        << kBursts * kFlows << " flows open, threads before them: " << threads;
  }
}

// Each outbound's sessions are served alike: a SOCKS association's datagrams
// as a plain socket's.
TEST_F(EngineTun, UdpFlowsOfEachOutboundAreAnsweredByItsPath) {
  auto q = base::dns::buildQuery(0x4243, "site.test", base::dns::kTypeA);
  ASSERT_TRUE(q);
  Answer fake = readAnswer(tuntest::dnsExchange(kDnsAddress, *q, false), 0x4243, "site.test",
                           base::dns::kTypeA);
  ASSERT_EQ(fake.a.size(), 1u);
  struct Row {
    const char* what;
    std::string to;
    std::string from;  // as who-am-i sees the flow
  };
  const std::vector<Row> rows = {
      {"direct, by address", tb::Topology::internetHostAddress(), wireless().address4},
      {"vpn, by the fake address of a listed name", fake.a[0], wired().address4},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    size_t answered = 0;
    for (const std::string& d : tuntest::udpBurst(r.to, 7007, "who", 64, 20s))
      answered += seenFrom(d.substr(0, d.find('\n'))) == r.from;
    EXPECT_EQ(answered, 64u);
  }
}

// A flow the stack finds quiet ends with its socket closed; its source port
// then starts a new one.
TEST_F(EngineTun, QuietUdpFlowsEndAndGiveBackTheirSockets) {
  limits_.udpIdle = 2s;
  restartRouter();
  const std::string host = tb::Topology::internetHostAddress();
  constexpr size_t kFlows = 64;
  size_t fds = tuntest::fdCount();
  size_t answered = 0;
  for (const std::string& d : tuntest::udpBurst(host, 7007, "who", kFlows, 10s))
    answered += seenFrom(d.substr(0, d.find('\n'))) == wireless().address4;
  EXPECT_EQ(answered, kFlows);
  EXPECT_GE(tuntest::fdCount(), fds + kFlows) << "an open flow holds its outbound socket";
  EXPECT_TRUE(eventually([&] { return tuntest::fdCount() <= fds; }, 15s))
      << "open descriptors: " << tuntest::fdCount() << ", before the flows: " << fds;
  EXPECT_EQ(seenFrom(tuntest::udpLine(host, 7007, "who")), wireless().address4);
}

TEST_F(EngineTun, WithoutAnOpenerTheInstanceIsNotMade) {
  px::setTunDeviceOpener({});
  json doc = routerDocument();
  doc["inbounds"][0]["settings"]["name"] = "TessalineOther";
  auto r = px::createFromJson(doc.dump(), limits_);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("no packet device opener"), std::string::npos)
      << r.error().message();
}

TEST(EngineAdapterGuid, OneNameAlwaysGivesOneGuid) {
  win::GUID a = tessaline::engineAdapterGuid("TessalineApps");
  win::GUID b = tessaline::engineAdapterGuid("TessalineApps");
  win::GUID c = tessaline::engineAdapterGuid("TessalineApps2");
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a == c);
  EXPECT_EQ(a.Data3 >> 12, 8);
  EXPECT_EQ(a.Data4[0] & 0xC0, 0x80);
}

}  // namespace
