// Packet parsing and building, reassembly and the DNS codec.
#include <gtest/gtest.h>

#include "platform/netstack/checksum.h"
#include "platform/netstack/dns.h"
#include "platform/netstack/packet.h"
#include "platform/netstack/reassembly.h"
#include "tests/netstack/test_util.h"

namespace netstack::testing {
namespace {

base::ipAddress packetIp(const char* s) {
  return *base::ipAddress::parse(s);
}

TEST(Checksum, MatchesTheRfc1071Example) {
  const uint8_t data[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  EXPECT_EQ(checksumFold(checksumAdd(0, data, sizeof data)), uint16_t(~0xddf2));
  // Odd length pads with a zero byte.
  const uint8_t odd[] = {0x01, 0x02, 0x03};
  EXPECT_EQ(checksumFold(checksumAdd(0, odd, 3)), uint16_t(~0x0402));
}

TEST(Address, HostPortSplitting) {
  struct Case {
    const char* text;
    const char* host;
    int port;  // -1: error
  } cases[] = {
      {"example.com:80", "example.com", 80},
      {"[2001:db8::1]:443", "2001:db8::1", 443},
      {"1.2.3.4:65535", "1.2.3.4", 65535},
      {"1.2.3.4:65536", "", -1},
      {"2001:db8::1:80", "", -1},
      {"host", "", -1},
      {"host:", "", -1},
      {"[::1]", "", -1},
      {"host:http", "", -1},
      {":53", "", 53},
  };
  for (const auto& c : cases) {
    auto r = splitHostPort(c.text);
    if (c.port < 0) {
      EXPECT_FALSE(r.ok()) << c.text;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.text;
    EXPECT_EQ(r->first, c.host);
    EXPECT_EQ(r->second, c.port);
  }
  EXPECT_EQ((Endpoint{packetIp("::ffff:1.2.3.4").unmap(), 5}.String()), "1.2.3.4:5");
  EXPECT_EQ((Endpoint{packetIp("2001:db8::1"), 5}.String()), "[2001:db8::1]:5");
}

TEST(Address, LiteralsAndHeaderForms) {
  struct Case {
    const char* text;
    bool literal;
    bool groupOrBroadcast;
  } cases[] = {
      {"10.0.0.1", true, false},       {"255.255.255.255", true, true},
      {"10.255.255.255", true, false}, {"224.0.0.1", true, true},
      {"fd00::1", true, false},        {"ff02::1", true, true},
      {"::ffff:1.2.3.4", true, false}, {"fe80::1%eth0", false, false},
      {"example.com", false, false},   {"", false, false},
  };
  for (const auto& c : cases) {
    auto a = parseLiteral(c.text);
    EXPECT_EQ(a.has_value(), c.literal) << c.text;
    if (!a) continue;
    EXPECT_EQ(isMulticastOrBroadcast(*a), c.groupOrBroadcast) << c.text;
    auto wire = wireBytes(*a);
    ASSERT_EQ(wire.size(), a->is6() ? 16u : 4u) << c.text;
    EXPECT_EQ(a->is6() ? ipFromWire6(wire.data()) : ipFromWire4(wire.data()), *a) << c.text;
  }
  EXPECT_TRUE(wireBytes(base::ipAddress()).empty());
}

TEST(Packet, BuiltSegmentsParseBackWithOptions) {
  for (auto [src, dst] : {std::pair{packetIp("10.0.0.1"), packetIp("10.0.0.2")},
                          std::pair{packetIp("fd00::1"), packetIp("fd00::2")}}) {
    auto payload = randomBytes(999, 1);
    TcpOut h{1111, 2222, 0xfffffff0, 77, kTcpSyn | kTcpAck, 4096, 1360, 9};
    auto pkt =
        buildTcpPacket(src, dst, h, std::span(payload).first(500), std::span(payload).subspan(500));
    IpPacket ipp;
    ASSERT_TRUE(parseIpPacket(pkt, ipp));
    EXPECT_EQ(ipp.proto, kProtoTcp);
    EXPECT_EQ(ipp.src, src);
    TcpHeader t;
    ASSERT_TRUE(parseTcp(ipp.src, ipp.dst, ipp.payload, t));
    EXPECT_EQ(t.seq, 0xfffffff0u);
    EXPECT_EQ(t.mss, 1360);
    EXPECT_EQ(t.wscale, 9);
    EXPECT_TRUE(std::equal(t.payload.begin(), t.payload.end(), payload.begin(), payload.end()));
    // Any flipped bit is caught by a checksum, save in the IPv6 fields no checksum covers.
    for (size_t i = 0; i < pkt.size(); i += 7) {
      if (src.is6() && (i < 4 || i == 7)) continue;
      auto bad = pkt;
      bad[i] ^= 0x10;
      IpPacket b;
      TcpHeader bt;
      EXPECT_FALSE(parseIpPacket(bad, b) && b.proto == kProtoTcp && b.src == src && b.dst == dst &&
                   parseTcp(b.src, b.dst, b.payload, bt))
          << "byte " << i;
    }
  }
}

TEST(Packet, SackAndTimestampOptionsFitTheirForty) {
  TcpOut syn{1, 2, 100, 0, kTcpSyn, 65535, 1380, 7, true, TcpTimestamp{5, 0}};
  auto pkt = buildTcpPacket(packetIp("10.0.0.1"), packetIp("10.0.0.2"), syn);
  IpPacket ipp;
  TcpHeader t;
  ASSERT_TRUE(parseIpPacket(pkt, ipp) && parseTcp(ipp.src, ipp.dst, ipp.payload, t));
  EXPECT_EQ(t.mss, 1380);
  EXPECT_EQ(t.wscale, 7);
  EXPECT_TRUE(t.sackPermitted);
  ASSERT_TRUE(t.ts);
  EXPECT_EQ(t.ts->val, 5u);
  // Beside a timestamp only three blocks fit; without one, four.
  for (bool ts : {true, false}) {
    TcpOut ack{1, 2, 100, 200, kTcpAck, 1000};
    if (ts) ack.ts = TcpTimestamp{0xfffffffe, 9};
    ack.sackCount = 4;
    for (uint32_t i = 0; i < 4; ++i) ack.sack[i] = {1000 * i + 300, 1000 * i + 800};
    auto a = buildTcpPacket(packetIp("fd00::1"), packetIp("fd00::2"), ack);
    ASSERT_TRUE(parseIpPacket(a, ipp) && parseTcp(ipp.src, ipp.dst, ipp.payload, t));
    EXPECT_LE(a.size(), kIpv6HeaderLen + kTcpHeaderLen + 40);
    ASSERT_EQ(t.sackCount, ts ? 3u : 4u);
    EXPECT_EQ(t.sack[2].left, 2300u);
    EXPECT_EQ(t.sack[2].right, 2800u);
    EXPECT_EQ(t.ts.has_value(), ts);
  }
}

struct FragCase {
  const char* name;
  std::vector<int> order;  // indexes of fragments, in arrival order; -1 adds an overlap
  bool whole;
};

TEST(Reassembly, OrderOverlapAndDuplicates) {
  const FragCase cases[] = {
      {"in order", {0, 1, 2, 3, 4}, true},
      {"reversed", {4, 3, 2, 1, 0}, true},
      {"missing one", {0, 1, 3, 4}, false},
      {"overlap refused", {0, 1, -1, 2, 3, 4}, false},
      {"duplicate refused", {0, 1, 1, 2, 3, 4}, false},
  };
  for (bool v6 : {false, true}) {
    Endpoint src{packetIp(v6 ? "fd00::1" : "10.0.0.1"), 1000},
        dst{packetIp(v6 ? "fd00::2" : "10.0.0.2"), 53};
    auto payload = randomBytes(6000, 2);
    auto frags = buildUdpPackets(src, dst, payload, 1400);
    ASSERT_EQ(frags.size(), 5u);
    for (const auto& c : cases) {
      Reassembler r(1 << 20, 16, std::chrono::seconds(30));
      std::optional<std::vector<uint8_t>> out;
      for (int i : c.order) {
        IpPacket p;
        Packet overlap;
        if (i < 0) {
          // A fragment that starts inside the second one.
          IpPacket second;
          ASSERT_TRUE(parseIpPacket(frags[1], second));
          p = second;
          p.fragOffset += 8;
        } else {
          ASSERT_TRUE(parseIpPacket(frags[size_t(i)], p));
          ASSERT_TRUE(p.fragment);
        }
        if (auto w = r.add(p, Clock::now())) out = w;
      }
      ASSERT_EQ(out.has_value(), c.whole) << c.name << (v6 ? " v6" : " v4");
      if (out) {
        UdpHeader u;
        ASSERT_TRUE(parseUdp(src.addr, dst.addr, *out, u)) << c.name;
        EXPECT_TRUE(std::equal(u.payload.begin(), u.payload.end(), payload.begin(), payload.end()));
      }
    }
  }
}

TEST(Reassembly, MemoryStaysBounded) {
  Reassembler r(64 << 10, 4, std::chrono::seconds(30));
  Endpoint src{packetIp("10.0.0.1"), 1000}, dst{packetIp("10.0.0.2"), 53};
  // First fragments only, never completed.
  for (int i = 0; i < 100; ++i) {
    auto frags = buildUdpPackets(src, dst, randomBytes(3000, uint32_t(i)), 1400);
    IpPacket p;
    ASSERT_TRUE(parseIpPacket(frags[0], p));
    EXPECT_FALSE(r.add(p, Clock::now()));
    EXPECT_LE(r.pending(), 4u);
  }
  // Stale entries are gone once their time is up.
  IpPacket p;
  auto frags = buildUdpPackets(src, dst, randomBytes(3000, 1000), 1400);
  ASSERT_TRUE(parseIpPacket(frags[0], p));
  EXPECT_FALSE(r.add(p, Clock::now() + std::chrono::seconds(31)));
  EXPECT_EQ(r.pending(), 1u);
}

TEST(DnsCodec, QueriesAndHostileAnswers) {
  auto q = dns::buildQuery(0x1234, "Example.COM.", dns::kTypeA);
  ASSERT_TRUE(q.ok());
  for (const std::string& bad : {std::string(""), std::string("."), std::string("a..b"),
                                 std::string("bad name"), std::string(64, 'a')}) {
    EXPECT_FALSE(dns::buildQuery(1, bad, dns::kTypeA).ok()) << bad;
  }
  std::vector<uint8_t> resp = *q;
  resp[2] = 0x81;
  resp[3] = 0x80;
  resp[7] = 2;
  // A CNAME-free answer with a compressed owner, and one of another type that is skipped.
  resp.insert(resp.end(), {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 9, 0, 4, 93, 184, 216, 34});
  resp.insert(resp.end(), {0xc0, 0x0c, 0, 16, 0, 1, 0, 0, 0, 9, 0, 1, 'x'});
  auto a = dns::parseResponse(resp, 0x1234, "example.com", dns::kTypeA);
  ASSERT_TRUE(a.ok()) << a.error().message();
  ASSERT_EQ(a->addrs.size(), 1u);
  EXPECT_EQ(a->addrs[0].String(), "93.184.216.34");

  EXPECT_FALSE(dns::parseResponse(resp, 0x9999, "example.com", dns::kTypeA).ok());
  EXPECT_FALSE(dns::parseResponse(resp, 0x1234, "example.org", dns::kTypeA).ok());
  auto loop = resp;
  loop[12 + 13 + 4] = 0xc0;  // owner pointing at itself
  loop[12 + 13 + 5] = uint8_t(12 + 13 + 4);
  EXPECT_FALSE(dns::parseResponse(loop, 0x1234, "example.com", dns::kTypeA).ok());
  for (size_t cut = 0; cut < resp.size(); ++cut) {
    auto r = dns::parseResponse(std::span(resp).first(cut), 0x1234, "example.com", dns::kTypeA);
    EXPECT_TRUE(!r.ok() || r->addrs.empty()) << cut;
  }
}

}  // namespace
}  // namespace netstack::testing
