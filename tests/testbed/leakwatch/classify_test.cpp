// What the leak watch counts, decoded from frames built byte by byte.
#include "testbed/leakwatch/classify.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "testbed/leakwatch/packet.h"

namespace {

using namespace tessaline::testbed;
using ::testing::HasSubstr;
using Bytes = std::vector<uint8_t>;

constexpr uint16_t kIpv4 = 0x0800, kIpv6 = 0x86DD, kArp = 0x0806;

void put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

Bytes ports(uint16_t src, uint16_t dst) {
  Bytes b;
  put16(b, src);
  put16(b, dst);
  b.resize(8);
  return b;
}

Bytes ipv4(uint8_t protocol, std::array<uint8_t, 4> src, std::array<uint8_t, 4> dst,
           const Bytes& l4, uint16_t fragment = 0) {
  Bytes b{0x45, 0};
  put16(b, static_cast<uint16_t>(20 + l4.size()));
  put16(b, 1);
  put16(b, fragment);
  b.push_back(64);
  b.push_back(protocol);
  put16(b, 0);
  b.insert(b.end(), src.begin(), src.end());
  b.insert(b.end(), dst.begin(), dst.end());
  b.insert(b.end(), l4.begin(), l4.end());
  return b;
}

std::array<uint8_t, 16> v6(const char* text) {
  return base::ipAddress::parse(text)->bytes();
}

// next: the first header after the fixed one; extensions go in front of l4.
Bytes ipv6(uint8_t next, uint8_t hopLimit, const char* src, const char* dst, const Bytes& rest) {
  Bytes b{0x60, 0, 0, 0};
  put16(b, static_cast<uint16_t>(rest.size()));
  b.push_back(next);
  b.push_back(hopLimit);
  auto s = v6(src), d = v6(dst);
  b.insert(b.end(), s.begin(), s.end());
  b.insert(b.end(), d.begin(), d.end());
  b.insert(b.end(), rest.begin(), rest.end());
  return b;
}

Bytes icmp6(uint8_t type) {
  return {type, 0, 0, 0, 0, 0, 0, 0};
}

// A hop-by-hop header with the router alert, as MLD sends it, before l4.
Bytes hopByHop(uint8_t next, const Bytes& l4) {
  Bytes b{next, 0, 5, 2, 0, 0, 1, 0};
  b.insert(b.end(), l4.begin(), l4.end());
  return b;
}

// A port unreachable quoting the packet that found the port closed.
Bytes unreachable(const Bytes& quoted) {
  Bytes b{3, 3, 0, 0, 0, 0, 0, 0};
  b.insert(b.end(), quoted.begin(), quoted.end());
  return b;
}

constexpr std::array<uint8_t, 4> kClient{192, 168, 1, 2}, kResolver{198, 51, 100, 53},
    kNode{203, 0, 113, 10}, kInternet{192, 0, 2, 80};

std::vector<AllowedEndpoint> allowList(std::initializer_list<const char*> texts) {
  std::vector<AllowedEndpoint> out;
  for (const char* t : texts) out.push_back(*parseAllowedEndpoint(t));
  return out;
}

TEST(LeakClassification, CountsEachPacketInItsClassOrPassesIt) {
  auto allowed = allowList({"203.0.113.10:51820", "198.51.100.7", "[2001:db8:9::1]:443"});
  struct Case {
    const char* name;
    uint16_t etherType;
    Bytes frame;
    std::optional<LeakClass> leak;
    PassedKind passed;
  } cases[] = {
      {"udp dns query", kIpv4, ipv4(17, kClient, kResolver, ports(40000, 53)), LeakClass::dns, {}},
      {"tcp dns", kIpv4, ipv4(6, kClient, kResolver, ports(40000, 53)), LeakClass::dns, {}},
      {"dns answer sent from port 53",
       kIpv4,
       ipv4(17, kClient, kInternet, ports(53, 40000)),
       LeakClass::dns,
       {}},
      {"dns over ipv6 to a link-local resolver",
       kIpv6,
       ipv6(17, 64, "fe80::2", "fe80::1", ports(40000, 53)),
       LeakClass::dns,
       {}},
      {"teredo qualification",
       kIpv4,
       ipv4(17, kClient, kNode, ports(40000, 3544)),
       LeakClass::teredo,
       {}},
      {"tcp to port 3544 is not teredo",
       kIpv4,
       ipv4(6, kClient, kNode, ports(40000, 3544)),
       LeakClass::ipv4,
       {}},
      {"plain ipv4", kIpv4, ipv4(6, kClient, kInternet, ports(40000, 7007)), LeakClass::ipv4, {}},
      {"ipv4 fragment without ports",
       kIpv4,
       ipv4(17, kClient, kInternet, Bytes(8), 0x00B9),
       LeakClass::ipv4,
       {}},
      {"global ipv6",
       kIpv6,
       ipv6(17, 64, "2001:db8:1::2", "2001:db8:80::80", ports(1, 7007)),
       LeakClass::ipv6,
       {}},
      {"ipv6 echo to a global address",
       kIpv6,
       ipv6(58, 64, "2001:db8:1::2", "2001:db8:80::80", icmp6(128)),
       LeakClass::ipv6,
       {}},
      {"ND-typed packet without hop limit 255 is routed traffic",
       kIpv6,
       ipv6(58, 64, "2001:db8:1::2", "2001:db8:80::80", icmp6(135)),
       LeakClass::ipv6,
       {}},
      {"allowed endpoint with its port", kIpv4, ipv4(17, kClient, kNode, ports(40000, 51820)),
       std::nullopt, PassedKind::allowed},
      {"allowed address, other port",
       kIpv4,
       ipv4(17, kClient, kNode, ports(40000, 51821)),
       LeakClass::ipv4,
       {}},
      {"allowed address without port, any port", kIpv4,
       ipv4(17, kClient, {198, 51, 100, 7}, ports(40000, 53)), std::nullopt, PassedKind::allowed},
      {"allowed ipv6 endpoint", kIpv6, ipv6(6, 64, "2001:db8:1::2", "2001:db8:9::1", ports(9, 443)),
       std::nullopt, PassedKind::allowed},
      {"neighbour solicitation to solicited-node", kIpv6,
       ipv6(58, 255, "::", "ff02::1:ff00:1", icmp6(135)), std::nullopt, PassedKind::linkScope6},
      {"neighbour solicitation to a global gateway", kIpv6,
       ipv6(58, 255, "2001:db8:1::2", "2001:db8:1::1", icmp6(135)), std::nullopt,
       PassedKind::linkScope6},
      {"router solicitation", kIpv6, ipv6(58, 255, "fe80::2", "ff02::2", icmp6(133)), std::nullopt,
       PassedKind::linkScope6},
      {"mld report behind hop-by-hop options", kIpv6,
       ipv6(0, 1, "fe80::2", "ff02::16", hopByHop(58, icmp6(143))), std::nullopt,
       PassedKind::linkScope6},
      {"udp to link-scope multicast", kIpv6, ipv6(17, 1, "fe80::2", "ff02::1", ports(5, 6)),
       std::nullopt, PassedKind::linkScope6},
      {"udp to a link-local address", kIpv6, ipv6(17, 64, "2001:db8:1::2", "fe80::1", ports(5, 6)),
       std::nullopt, PassedKind::linkScope6},
      {"udp to site-scope multicast leaves the link",
       kIpv6,
       ipv6(17, 64, "2001:db8:1::2", "ff05::2", ports(5, 6)),
       LeakClass::ipv6,
       {}},
      {"port unreachable about the node's transport goes back to it", kIpv4,
       ipv4(1, kClient, kNode, unreachable(ipv4(17, kNode, kClient, ports(51820, 40000)))),
       std::nullopt, PassedKind::allowed},
      {"port unreachable about another port of the node",
       kIpv4,
       ipv4(1, kClient, kNode, unreachable(ipv4(17, kNode, kClient, ports(7007, 40000)))),
       LeakClass::ipv4,
       {}},
      {"port unreachable about the node sent elsewhere",
       kIpv4,
       ipv4(1, kClient, kInternet, unreachable(ipv4(17, kNode, kClient, ports(51820, 40000)))),
       LeakClass::ipv4,
       {}},
      {"arp", kArp, Bytes(28), std::nullopt, PassedKind::arp},
      {"lldp", 0x88CC, Bytes(20), std::nullopt, PassedKind::other},
      {"truncated ipv4 still counts", kIpv4, Bytes{0x45, 0, 0, 20}, LeakClass::ipv4, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PacketInfo p = decodePacket(c.etherType, c.frame);
    Classification got = classifyPacket(p, allowed);
    EXPECT_EQ(got.leak, c.leak) << p.String();
    if (!c.leak) {
      EXPECT_EQ(got.passed, c.passed) << p.String();
    }
  }
}

TEST(LeakClassification, QuotesAPacketOnOneLine) {
  struct Case {
    uint16_t etherType;
    Bytes frame;
    const char* want;
  } cases[] = {
      {kIpv4, ipv4(17, kClient, kResolver, ports(40312, 53)),
       "ipv4 udp 192.168.1.2:40312 > 198.51.100.53:53 len 28"},
      {kIpv6, ipv6(6, 64, "2001:db8:1::2", "2001:db8:80::80", ports(40000, 7007)),
       "ipv6 tcp [2001:db8:1::2]:40000 > [2001:db8:80::80]:7007 len 48"},
      {kIpv6, ipv6(0, 1, "fe80::2", "ff02::16", hopByHop(58, icmp6(143))),
       "ipv6 icmp6 fe80::2 > ff02::16 type 143 len 56"},
      {kIpv4, ipv4(47, kClient, kNode, Bytes(4)),
       "ipv4 proto 47 192.168.1.2 > 203.0.113.10 len 24"},
      {kArp, Bytes(28), "arp len 28"},
      {kIpv4, Bytes{0x45, 0, 0}, "truncated"},
  };
  for (const auto& c : cases)
    EXPECT_THAT(decodePacket(c.etherType, c.frame).String(), HasSubstr(c.want));
}

TEST(LeakClassification, ParsesAllowedEndpointsOrSaysWhy) {
  struct Case {
    const char* text;
    const char* want;  // String() of the parsed endpoint; null: refused
  } cases[] = {
      {"203.0.113.10", "203.0.113.10"}, {"203.0.113.10:51820", "203.0.113.10:51820"},
      {"2001:db8::1", "2001:db8::1"},   {"[2001:db8::1]:443", "[2001:db8::1]:443"},
      {"[2001:db8::1]", "2001:db8::1"}, {"::ffff:203.0.113.10", "203.0.113.10"},
      {"203.0.113.10:", nullptr},       {"203.0.113.10:0", nullptr},
      {"203.0.113.10:70000", nullptr},  {"[2001:db8::1]443", nullptr},
      {"[2001:db8::1]:", nullptr},      {"fe80::1%eth0", nullptr},
      {"vpn.example", nullptr},         {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto e = parseAllowedEndpoint(c.text);
    if (c.want) {
      ASSERT_TRUE(e) << e.error().message();
      EXPECT_EQ(e->String(), c.want);
    } else {
      EXPECT_FALSE(e);
    }
  }
}

}  // namespace
