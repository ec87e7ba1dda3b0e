// Connections to a real address that name a listed domain in their first
// bytes (an HTTP Host, a TLS ClientHello, a QUIC Initial) are routed by that
// name through the VPN; the same connections naming another domain leave
// directly. The test process is one of the host's programs behind the
// router; who-am-i, or its link, tells which address the server saw.
#include "base/dns_message.h"
#include "base/format.h"
#include "tests/proxy_tun/host_peers.h"
#include "tests/tunnel_router/router_awg_host.h"

namespace routertest {
namespace {

using namespace tessaline;
using namespace std::chrono_literals;

std::string be(size_t value, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) out.push_back(char((value >> (8 * i)) & 0xff));
  return out;
}

// The first record of a client's TLS handshake, naming `name`.
std::string clientHello(const std::string& name) {
  std::string entry = std::string(1, '\0') + be(name.size(), 2) + name;
  std::string serverName = be(0, 2) + be(entry.size() + 2, 2) + be(entry.size(), 2) + entry;
  std::string body = be(0x0303, 2) + std::string(32, '\x5a') + std::string(1, '\0') + be(2, 2) +
                     be(0x1301, 2) + be(0x0100, 2) + be(serverName.size(), 2) + serverName;
  std::string handshake = be(1, 1) + be(body.size(), 3) + body;
  return be(0x160301, 3) + be(handshake.size(), 2) + handshake;
}

std::string httpRequest(const std::string& name) {
  return "GET / HTTP/1.1\r\nHost: " + name + ":7007\r\n\r\n";
}

class RouterSniffing : public routerAWGHostTest {
 protected:
  void SetUp() override {
    routerAWGHostTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const char* name : {"www.site.test", "tls.site.test", "quic.site.test", "www.other.test",
                             "tls.other.test", "quic.other.test"}) {
      topo_->dns().setRecord(name, tb::Topology::internetHostAddress());
      vpnDNS_->setRecord(name, tb::Topology::internetHostAddress());
    }
    // Beside the namespace's resolv.conf, removed with it.
    std::ofstream(std::filesystem::path("/etc/netns") / topo_->clientNamespace() / "hosts")
        << tb::Topology::internetHostAddress() << " quic.site.test quic.other.test\n";
  }

  // The source address on the internet host's link of a QUIC client's
  // Initials naming `name` at the host's real address: what who-am-i sees
  // of datagrams it cannot answer in QUIC.
  std::string quicSeenFrom(const std::string& name, const std::string& expected) {
    auto link = tuntest::Capture::start(
        topo_->internetNamespace(), "up0",
        "udp and dst host " + tb::Topology::internetHostAddress() + " and dst port 7007");
    if (!link) return "no capture";
    // By a name the namespace's hosts file gives the real address: with an
    // address for its host this client names "localhost".
    tb::ChildSpec quic;
    quic.argv = {"ip",           "netns", "exec", topo_->clientNamespace(), "gtlsclient", "--quiet",
                 "--timeout=5s", name,    "7007"};
    auto client = tb::ChildProcess::start(quic);
    if (!client) return client.error().message();
    bool seen = link->waitFor("IP " + expected + ".", 20s);
    client->stop();
    for (const std::string& l : link->lines()) {
      for (const std::string& other : {std::string(kVPNSource), physical().address4}) {
        if (other != expected && l.find("IP " + other + ".") != std::string::npos)
          return "also from " + other + ": " + l;
      }
    }
    return seen ? expected : "nothing from " + expected;
  }
};

TEST_F(RouterSniffing, ListedNamesInFirstBytesGoThroughTheVPNAtAnyAddress) {
  scopedTunnelTeardownLimits slack({.closeTimeout = 30s, .releaseTimeout = 30s});
  auto before = hostNow();
  ASSERT_TRUE(before.ok()) << before.error().message();
  auto h = bringUpApplicationAWGCore(run_, nullptr, {"only_domains", {}, {"site.test"}, {}},
                                     candidate());
  ASSERT_TRUE(h.ok()) << h.error().message();

  struct row {
    const char* what;
    const char* name;
    std::string (*firstBytes)(const std::string&);  // null: a QUIC client
    bool viaVPN;
  };
  const std::vector<row> rows = {
      {"HTTP Host of a listed name", "www.site.test", httpRequest, true},
      {"HTTP Host of another name", "www.other.test", httpRequest, false},
      {"TLS server name of a listed name", "tls.site.test", clientHello, true},
      {"TLS server name of another name", "tls.other.test", clientHello, false},
      {"QUIC Initial of a listed name", "quic.site.test", nullptr, true},
      {"QUIC Initial of another name", "quic.other.test", nullptr, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    size_t ispBefore = asked(topo_->dns(), r.name), vpnBefore = asked(*vpnDNS_, r.name);
    std::string expected = r.viaVPN ? kVPNSource : physical().address4;
    if (r.firstBytes) {
      EXPECT_EQ(seenFrom(tuntest::tcpLine(tb::Topology::internetHostAddress(), 7007,
                                          r.firstBytes(r.name))),
                expected);
    } else {
      EXPECT_EQ(quicSeenFrom(r.name, expected), expected);
    }
    // The sniffed name, not the address, is what was dialled: the branch's
    // DNS server resolved it.
    EXPECT_EQ(asked(*vpnDNS_, r.name) > vpnBefore, r.viaVPN);
    EXPECT_EQ(asked(topo_->dns(), r.name) > ispBefore, !r.viaVPN);
    EXPECT_TRUE(askedOnlyThroughTunnel(*vpnDNS_, r.name));
  }

  auto down = tearDown(*h);
  EXPECT_FALSE(down) << down.message();
  expectHostIs(*before);
}

TEST_F(RouterSniffing, TheAdapterDNSServerAnswersOverTCPAndNeverWithIPv6) {
  scopedTunnelTeardownLimits slack({.closeTimeout = 30s, .releaseTimeout = 30s});
  auto h = bringUpApplicationAWGCore(run_, nullptr, {"only_domains", {}, {"site.test"}, {}},
                                     candidate());
  ASSERT_TRUE(h.ok()) << h.error().message();
  struct row {
    const char* name;
    uint16_t qtype;
    bool tcp;
    const char* answer;  // "host": the internet host; "fake": one of the pool; "": none
  };
  const std::vector<row> rows = {
      {"other.test", base::dns::kTypeAAAA, false, ""},
      {"site.test", base::dns::kTypeAAAA, false, ""},
      {"other.test", base::dns::kTypeA, true, "host"},
      {"site.test", base::dns::kTypeA, true, "fake"},
  };
  auto pool = *base::ipPrefix::parse("198.18.0.0/15");
  uint16_t id = 0x3100;
  for (const row& r : rows) {
    SCOPED_TRACE(base::sprintf("%s type %d%s", r.name, int(r.qtype), r.tcp ? " over TCP" : ""));
    auto q = base::dns::buildQuery(++id, r.name, r.qtype);
    ASSERT_TRUE(q.ok());
    std::vector<uint8_t> msg;
    // A datagram lost on the way is asked again, as a resolver would.
    for (int attempt = 0; attempt < 3 && msg.empty(); ++attempt)
      msg = tuntest::dnsExchange(applicationRouterDNSServer, *q, r.tcp);
    base::dns::header hd;
    size_t pos = 0;
    ASSERT_EQ(base::dns::matchResponse(msg, id, r.name, r.qtype, hd, pos), base::dns::match::ours);
    EXPECT_EQ(hd.rcode(), 0);
    std::vector<std::string> a;
    for (uint16_t i = 0; i < hd.ancount; ++i) {
      base::dns::record rec;
      ASSERT_TRUE(base::dns::readRecord(msg, pos, rec));
      ASSERT_EQ(rec.type, base::dns::kTypeA);
      ASSERT_EQ(rec.data.size(), 4u);
      a.push_back(
          base::ipAddress::v4({rec.data[0], rec.data[1], rec.data[2], rec.data[3]}).String());
    }
    if (std::string(r.answer).empty()) {
      EXPECT_EQ(hd.ancount, 0);
    } else if (std::string(r.answer) == "fake") {
      ASSERT_EQ(a.size(), 1u);
      EXPECT_TRUE(pool.contains(*base::ipAddress::parse(a[0]))) << a[0];
    } else {
      EXPECT_EQ(a, std::vector<std::string>{tb::Topology::internetHostAddress()});
    }
  }
  auto down = tearDown(*h);
  EXPECT_FALSE(down) << down.message();
}

}  // namespace
}  // namespace routertest
