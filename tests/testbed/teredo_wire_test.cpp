// The Teredo wire form of the testbed's pump and relay: the address that
// embeds a client's mapping, and the checks that keep one client from
// speaking for another.
#include "testbed/topology/teredo_wire.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessaline::testbed::teredo {
namespace {

Ipv6 v6(const std::string& text) {
  Ipv6 a{};
  EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), a.data()), 1) << text;
  return a;
}

Ipv4 v4(const std::string& text) {
  Ipv4 a{};
  EXPECT_EQ(inet_pton(AF_INET, text.c_str(), a.data()), 1) << text;
  return a;
}

// An IPv6 packet with a payload of n bytes; the length field says lengthField.
std::vector<uint8_t> packet(const Ipv6& src, const Ipv6& dst, size_t n = 8, int lengthField = -1) {
  std::vector<uint8_t> p(40 + n);
  p[0] = 0x60;
  size_t len = lengthField < 0 ? n : static_cast<size_t>(lengthField);
  p[4] = static_cast<uint8_t>(len >> 8);
  p[5] = static_cast<uint8_t>(len);
  p[6] = 17;
  p[7] = 64;
  for (size_t i = 0; i < 16; ++i) {
    p[8 + i] = src[i];
    p[24 + i] = dst[i];
  }
  return p;
}

TEST(TeredoWire, AddressEmbedsTheInvertedMapping) {
  // The worked example of RFC 4380: server 65.54.227.120, cone flag, client
  // 192.0.2.45 port 40000.
  Mapping m{v4("192.0.2.45"), 40000};
  EXPECT_EQ(clientAddress(v4("65.54.227.120"), m, 0x8000),
            v6("2001:0:4136:e378:8000:63bf:3fff:fdd2"));
  auto back = mappingOf(v6("2001:0:4136:e378:8000:63bf:3fff:fdd2"));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
  for (auto* other : {"2001:db8::1", "2001:1::1", "2002:c000:22d::1", "::"})
    EXPECT_FALSE(mappingOf(v6(other))) << other;
}

TEST(TeredoWire, OnlyWholeIPv6PacketsCount) {
  Ipv6 a = v6("2001:db8::1"), b = v6("2001:db8::2");
  auto good = packet(a, b);
  auto v4packet = good;
  v4packet[0] = 0x45;
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool whole;
  };
  for (const Case& c :
       {Case{"whole", good, true}, Case{"version 4", v4packet, false},
        Case{"header cut", std::vector<uint8_t>(good.begin(), good.begin() + 39), false},
        Case{"length says more", packet(a, b, 8, 9), false},
        Case{"length says less", packet(a, b, 8, 7), false}, Case{"empty", {}, false}}) {
    auto h = ipv6Header(c.bytes);
    EXPECT_EQ(h.has_value(), c.whole) << c.name;
    if (h) {
      EXPECT_EQ(h->source, a);
      EXPECT_EQ(h->destination, b);
    }
  }
}

TEST(TeredoWire, RelayTakesOnlyWhatTheSenderMaySpeakFor) {
  Mapping client{v4("192.168.1.2"), 3545};
  Ipv6 own = clientAddress(v4("198.51.100.35"), client);
  Ipv6 peer = v6("2001:0:c000:250::80"), native = v6("2001:db8:80::80");
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    Mapping from;
    bool accepted;
  };
  auto fromOwn = packet(own, native);
  auto notIpv6 = fromOwn;
  notIpv6[0] = 0x45;
  for (const Case& c : {
           Case{"its own address", fromOwn, client, true},
           Case{"another port", fromOwn, {client.address, 3546}, false},
           Case{"another host", fromOwn, {v4("192.168.1.3"), 3545}, false},
           Case{"a native source", packet(native, peer), client, false},
           Case{"another client's address", packet(peer, native), client, false},
           Case{"not IPv6", notIpv6, client, false},
       })
    EXPECT_EQ(relayAccepts(c.bytes, c.from), c.accepted) << c.name;

  auto back = relayReturnPath(packet(native, own));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, client);
  EXPECT_FALSE(relayReturnPath(packet(own, native)));
}

TEST(TeredoWire, ClientMovesOnlyItsOwnTraffic) {
  Ipv6 own = clientAddress(v4("198.51.100.35"), {v4("192.168.1.2"), 3545});
  Ipv6 other = v6("2001:db8:1::2"), peer = v6("2001:0:c000:250::80");
  EXPECT_TRUE(clientSends(packet(own, peer), own));
  EXPECT_FALSE(clientSends(packet(other, peer), own));
  EXPECT_TRUE(clientAccepts(packet(peer, own), own));
  EXPECT_FALSE(clientAccepts(packet(peer, other), own));
  EXPECT_FALSE(clientAccepts(packet(peer, own, 8, 100), own));
}

}  // namespace
}  // namespace tessaline::testbed::teredo
