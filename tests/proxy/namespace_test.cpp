// The engine in a testbed client namespace with a wired and a wireless
// adapter (wired preferred): "freedom" outbounds bound to one adapter each,
// names resolved by the engine's DNS through the outbound its server's tag
// routes to, fake addresses for listed names, and the DNS messages of the
// file log.
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "base/dns_message.h"
#include "platform/proxy/instance.h"
#include "platform/proxy/log.h"
#include "platform/proxy/socks_wire.h"
#include "testbed/topology/topology.h"
#include "testbed/whoami/whoami_reply.h"
#include "tests/proxy/dns_answer.h"
#include "tests/proxy/peers.h"

namespace {

namespace px = tessaline::proxy;
namespace tb = tessaline::testbed;
using nlohmann::json;
using proxytest::Client;

// Collects what the engine hands its file log.
struct Journal {
  // Guards the messages: the fixture's log handler appends under it, and both readers below copy
  // under it.
  std::mutex mu;
  std::vector<px::LogMessage> messages;
  // Returns copies in the order of arrival, so a test can index into them after the lock is gone.
  std::vector<px::DnsMessage> dns() {
    std::lock_guard lock(mu);
    std::vector<px::DnsMessage> out;
    for (const auto& m : messages) {
      // The pointer is null when the message holds another kind, which is how access entries are
      // left out.
      if (const auto* d = std::get_if<px::DnsMessage>(&m)) out.push_back(*d);
    }
    return out;
  }
  std::vector<px::AccessMessage> access() {
    std::lock_guard lock(mu);
    std::vector<px::AccessMessage> out;
    for (const auto& m : messages) {
      if (const auto* a = std::get_if<px::AccessMessage>(&m)) out.push_back(*a);
    }
    return out;
  }
};

// Each test gets its own topology, engine and journal, so cached names, fake addresses and
// counters do not carry over from one test to the next.
class EngineInNamespace : public ::testing::Test {
 protected:
  // The order matters: the topology has to exist before its client namespace can be entered, and
  // the port search and the engine's sockets must come after that to be inside it. A skip or a
  // failed ASSERT leaves early, but TearDown still runs, so it has to cope with members that were
  // not set.
  void SetUp() override {
    if (!tb::topologySupported()) GTEST_SKIP() << "needs root and iproute2";
    tb::TopologyOptions o;
    o.variant = tb::Variant::wifiPlusEthernet;
    o.teredo = false;
    auto t = tb::Topology::build(o);
    ASSERT_TRUE(t) << t.error().message();
    topo_ = std::move(*t);
    auto s = tb::NamespaceScope::enter(topo_->clientNamespace());
    ASSERT_TRUE(s) << s.error().message();
    scope_ = std::move(*s);
    // Built in place here, not with the fixture, so that TearDown can end it at a chosen point.
    winsock_.emplace();
    // Gives the listed name a real address too, which the "vpn" outbound needs in order to
    // connect.
    topo_->dns().setRecord("site.test", tb::Topology::internetHostAddress());
    // Installed before the engine is created, whose document names "journal" as its access log.
    // The lambdas hold the fixture's pointer and so must not be used after the fixture is gone.
    px::setFileLogHandlerCreator(
        [this](const std::string& path) -> base::Result<px::FileLogHandler> {
          EXPECT_EQ(path, "journal");
          return px::FileLogHandler([this](const px::LogMessage& m) {
            std::lock_guard lock(journal_.mu);
            journal_.messages.push_back(m);
          });
        });
    // Set before document() is called, which writes it into the inbound.
    port_ = proxytest::freePort();
    auto inst = px::createFromJson(document().dump());
    ASSERT_TRUE(inst) << inst.error().message();
    inst_ = std::move(*inst);
    // An Error converts to true when something went wrong, so ASSERT_FALSE means success.
    base::Error e = inst_->start();
    ASSERT_FALSE(e) << e.message();
  }

  // Undoes SetUp in reverse. The engine goes first, while its namespace and Winsock still exist,
  // and the topology goes last, after the thread has left its namespace.
  void TearDown() override {
    if (inst_) {
      EXPECT_FALSE(inst_->close());
    }
    inst_.reset();
    // An empty creator replaces the one that points to this fixture. It comes after the engine has
    // closed.
    px::setFileLogHandlerCreator({});
    winsock_.reset();
    scope_.reset();
    if (topo_) {
      EXPECT_FALSE(topo_->teardown());
    }
  }

  // Rules are tried from the top and the first match decides. A connection to site.test fits both
  // the domain rule and the last one, so the rule without a condition beyond the inbound must stay
  // at the end. The port 53 rule stands before the domain rule, so DNS traffic reaches "dns-out"
  // whatever its target.
  json document() const {
    // Adapter 0 is the wired one and adapter 1 the wireless; the tests use the same positions.
    const auto& wired = topo_->adapters().at(0);
    const auto& wireless = topo_->adapters().at(1);
    // A braced list becomes an object when each of its items is a pair that starts with a text,
    // and an array otherwise. That is why the single inbound has one more pair of braces around
    // it: without them "inbounds" would be an object and not a list of one.
    return json{
        {"log", {{"loglevel", "warning"}, {"access", "journal"}, {"dnsLog", true}}},
        {"stats", json::object()},
        {"policy", {{"system", {{"statsOutboundUplink", true}, {"statsOutboundDownlink", true}}}}},
        {"dns",
         {{"disableFallbackIfMatch", true},
          {"queryStrategy", "UseIPv4"},
          {"servers",
           {{{"address", "fakedns"}, {"domains", {"domain:site.test"}}, {"skipFallback", true}},
            {{"address", tb::Topology::dnsServerAddress()}, {"tag", "physical-dns"}}}}}},
        {"fakedns", {{"ipPool", "198.18.0.0/15"}, {"poolSize", 16}}},
        {"inbounds",
         {{{"tag", "socks-in"},
           {"listen", "127.0.0.1"},
           {"port", port_},
           {"protocol", "socks"},
           {"settings", {{"udp", true}, {"ip", "127.0.0.1"}}},
           {"sniffing", {{"enabled", true}, {"destOverride", {"fakedns"}}}}}}},
        {"outbounds",
         {{{"tag", "direct"},
           {"protocol", "freedom"},
           {"settings", {{"targetStrategy", "UseIPv4"}}},
           {"streamSettings", {{"sockopt", {{"interface", wireless.alias}}}}}},
          {{"tag", "vpn"},
           {"protocol", "freedom"},
           {"streamSettings", {{"sockopt", {{"interface", wired.alias}}}}}},
          {{"tag", "dns-out"}, {"protocol", "dns"}}}},
        {"routing",
         {{"domainStrategy", "AsIs"},
          {"rules",
           {{{"type", "field"}, {"inboundTag", {"physical-dns"}}, {"outboundTag", "direct"}},
            {{"type", "field"},
             {"inboundTag", {"socks-in"}},
             {"port", "53"},
             {"outboundTag", "dns-out"}},
            {{"type", "field"},
             {"inboundTag", {"socks-in"}},
             {"domain", {"domain:site.test"}},
             {"outboundTag", "vpn"}},
            {{"type", "field"}, {"inboundTag", {"socks-in"}}, {"outboundTag", "direct"}}}}}}};
  }

  // The who-am-i line seen through a CONNECT to host.
  std::string whoami(const std::string& host) {
    // Command 1 is CONNECT. The host may be a name or an address in text, so a name reaches the
    // engine unresolved. A nonzero code, or -1 for a broken handshake, gives "refused", which
    // matches none of the expected lines.
    Client c(port_);
    std::vector<uint8_t> addr = px::socks::encodeAddress({host, tb::kWhoamiTcpPort});
    if (proxytest::socksRequest(c, 1, addr) != 0) return "refused";
    std::string line;
    // Reads byte by byte up to the newline. An empty read means that the stream ended or the
    // receive limit ran out, and the part read so far is returned.
    for (;;) {
      auto b = c.recv(1);
      if (b.empty() || b[0] == '\n') break;
      line.push_back(static_cast<char>(b[0]));
    }
    return line;
  }

  // One DNS exchange through a UDP association (dns-out by port 53).
  std::vector<uint8_t> askUdp(const std::vector<uint8_t>& query);

  std::unique_ptr<tb::Topology> topo_;
  std::unique_ptr<tb::NamespaceScope> scope_;
  std::optional<proxytest::Winsock> winsock_;
  Journal journal_;
  uint16_t port_ = 0;
  std::unique_ptr<px::Instance> inst_;
};

// An empty result stands for a failed exchange. The control connection is a local that lives to
// the end of the function, because a SOCKS5 relay lasts only as long as the TCP connection that
// asked for it.
std::vector<uint8_t> EngineInNamespace::askUdp(const std::vector<uint8_t>& query) {
  Client control(port_);
  control.send({5, 1, 0});
  EXPECT_EQ(control.recv(2), (std::vector<uint8_t>{5, 0}));
  control.send({5, 3, 0, 1, 0, 0, 0, 0, 0, 0});
  auto reply = control.recv(10);
  if (reply.size() != 10 || reply[1] != 0) return {};
  // The port is in the last two bytes of the reply, high byte first: 4 and 56 give 4 * 256 + 56 =
  // 1080.
  uint16_t relay = static_cast<uint16_t>((reply[8] << 8) | reply[9]);
  auto u = px::openUdp({base::ipAddress::v4(127, 0, 0, 1), 0});
  EXPECT_TRUE(u);
  proxytest::recvLimit(u->get());
  // The datagram goes to the relay with its real target in front of the query. Port 53 in that
  // target is what the routing rule looks at.
  auto wire = px::socks::encodeDatagram(px::socks::encodeAddress({"10.0.0.1", 53}), query);
  win::INT len = 0;
  auto to = px::toSockaddr({base::ipAddress::v4(127, 0, 0, 1), relay}, len);
  win::sendto(u->get(), reinterpret_cast<const char*>(wire.data()),
              static_cast<win::INT>(wire.size()), 0, reinterpret_cast<win::SOCKADDR*>(&to), len);
  uint8_t buf[2048];
  win::INT n = win::recv(u->get(), reinterpret_cast<char*>(buf), sizeof buf, 0);
  if (n <= 0) return {};
  auto d = px::socks::parseDatagram({buf, static_cast<size_t>(n)});
  if (!d) return {};
  // Only the payload is returned, without the SOCKS header, so readAnswer sees a plain DNS
  // message.
  return {d->payload.begin(), d->payload.end()};
}

using proxytest::Answer;
using proxytest::readAnswer;

TEST_F(EngineInNamespace, OutboundsLeaveByTheirInterface) {
  const auto& wired = topo_->adapters().at(0);
  const auto& wireless = topo_->adapters().at(1);
  const std::string internet = tb::Topology::internetHostAddress();
  // The host would pick the wired adapter; "direct" is bound to the wireless one.
  EXPECT_EQ(whoami(internet).rfind("tcp " + wireless.address4 + " ", 0), 0u);
  // A name is resolved by the engine's DNS, whose server is reached by the
  // outbound of its tag: the query too leaves by the wireless adapter.
  EXPECT_EQ(whoami("internet.test").rfind("tcp " + wireless.address4 + " ", 0), 0u);
  // The first request used a plain address and needed no lookup; the last entry is therefore the
  // query for internet.test.
  auto log = topo_->dns().queryLog();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().name, "internet.test");
  EXPECT_EQ(log.back().type, base::dns::kTypeA);
  EXPECT_EQ(log.back().source, wireless.address4);
  // A listed name goes by "vpn", the wired adapter, resolved for real: the
  // freedom outbound never connects to a fake address.
  EXPECT_EQ(whoami("site.test").rfind("tcp " + wired.address4 + " ", 0), 0u);
  // The answer to the last request came through "vpn", so its downlink count can't be zero. The
  // document switches this statistic on.
  EXPECT_GT(*inst_->counter("outbound>>>vpn>>>traffic>>>downlink"), 0u);
}

TEST_F(EngineInNamespace, AnswersQueriesOfTheApplications) {
  // The same id, name and type go into the query and into the reading of its answer.
  auto ask = [&](const std::string& name, uint16_t qtype) {
    auto q = base::dns::buildQuery(0x1234, name, qtype);
    EXPECT_TRUE(q);
    return readAnswer(askUdp(*q), 0x1234, name, qtype);
  };
  // The server's counter is compared with this value, so earlier queries do not matter.
  size_t before = topo_->dns().queries();
  // The list has "domain:site.test", which covers names below it as well.
  Answer fake = ask("www.site.test", base::dns::kTypeA);
  EXPECT_EQ(fake.rcode, 0);
  ASSERT_EQ(fake.a.size(), 1u);
  EXPECT_TRUE(base::ipPrefix::parse("198.18.0.0/15")->contains(*base::ipAddress::parse(fake.a[0])));
  EXPECT_EQ(topo_->dns().queries(), before) << "a listed name never reaches a server";

  Answer real = ask("internet.test", base::dns::kTypeA);
  EXPECT_EQ(real.a, std::vector<std::string>{tb::Topology::internetHostAddress()});
  EXPECT_EQ(topo_->dns().queries(), before + 1);
  // Differs from the first query only in case, so the cache must not tell the two spellings apart.
  Answer cached = ask("Internet.Test", base::dns::kTypeA);
  EXPECT_EQ(cached.a, real.a);
  EXPECT_EQ(topo_->dns().queries(), before + 1) << "answered from the cache";

  // Success with an empty list tells the client that the name exists but has no IPv6 address,
  // which is different from an error.
  Answer v6 = ask("internet.test", base::dns::kTypeAAAA);
  EXPECT_EQ(v6.rcode, 0);
  EXPECT_TRUE(v6.a.empty());
  EXPECT_EQ(topo_->dns().queries(), before + 1) << "only IPv4 is resolved";

  // DNS over TCP, length-prefixed, two queries on one connection.
  Client tcp(port_);
  ASSERT_EQ(proxytest::socksRequest(tcp, 1, proxytest::ipv4Address("10.0.0.1", 53)), 0);
  // Two ids on one connection show that it stays open after the first answer and that each answer
  // carries the id of its own query.
  for (uint16_t id : {7, 8}) {
    auto q = base::dns::buildQuery(id, "internet.test", base::dns::kTypeA);
    ASSERT_TRUE(q);
    std::vector<uint8_t> framed(2 + q->size());
    // The length goes in front, high byte first, and does not count itself: a query of 300 bytes
    // is preceded by 1 and 44.
    framed[0] = uint8_t(q->size() >> 8);
    framed[1] = uint8_t(q->size());
    std::copy(q->begin(), q->end(), framed.begin() + 2);
    tcp.send(framed);
    auto head = tcp.recv(2);
    ASSERT_EQ(head.size(), 2u);
    auto body = tcp.recv((size_t(head[0]) << 8) | head[1]);
    EXPECT_EQ(readAnswer(body, id, "internet.test", base::dns::kTypeA).a, real.a);
  }

  // One DNS message a resolved query: the server as configured or "fakedns",
  // the name, and the cache status.
  auto messages = journal_.dns();
  // Six questions were asked, but the AAAA one is not resolved and leaves no message. The order is
  // the fake answer, the server's answer, the cached one and then the two over TCP.
  ASSERT_EQ(messages.size(), 5u);
  EXPECT_EQ(messages[0].server, "fakedns");
  EXPECT_EQ(messages[0].domain, "www.site.test");
  EXPECT_EQ(messages[1].server, tb::Topology::dnsServerAddress());
  EXPECT_EQ(messages[1].domain, "internet.test");
  // Empty, since this answer came from the server; the next message is the cache hit.
  EXPECT_EQ(messages[1].cache, "");
  EXPECT_GT(messages[1].elapsedMicros, 0);
  EXPECT_EQ(messages[2].cache, "cache hit");
  for (const auto& m : messages) EXPECT_EQ(m.error, "") << m.domain;
  // Looks for one matching entry anywhere in the access log, so the order of entries is of no
  // concern.
  bool routedToDns = false;
  for (const auto& a : journal_.access()) routedToDns = routedToDns || a.outboundTag == "dns-out";
  EXPECT_TRUE(routedToDns);
}

// A connection to a fake address goes to the name it stands for, routed by
// that name.
TEST_F(EngineInNamespace, FakeAddressLeadsToItsName) {
  // The lookup comes first because it is what ties the fake address to the name; the connection
  // below depends on that tie.
  auto q = base::dns::buildQuery(1, "site.test", base::dns::kTypeA);
  ASSERT_TRUE(q);
  Answer fake = readAnswer(askUdp(*q), 1, "site.test", base::dns::kTypeA);
  ASSERT_EQ(fake.a.size(), 1u);
  const auto& wired = topo_->adapters().at(0);
  // Only the domain rule leads to the wired adapter. Were the address not turned back into its
  // name, the last rule would send the connection out by the wireless one.
  EXPECT_EQ(whoami(fake.a[0]).rfind("tcp " + wired.address4 + " ", 0), 0u);
}

}  // namespace
