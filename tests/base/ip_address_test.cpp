#include "base/ip_address.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace base {
namespace {

ipAddress ip(const char* s) {
  auto a = ipAddress::parse(s);
  EXPECT_TRUE(a) << s;
  return a.value_or(ipAddress());
}

TEST(IpAddress, ParsesAndPrintsCanonicalText) {
  using namespace std::literals;
  struct Case {
    std::string_view in;
    const char* out;  // nullptr: rejected
    int bits;
  } cases[] = {
      {"192.0.2.1", "192.0.2.1", 32},
      {"0.0.0.0", "0.0.0.0", 32},
      {"2001:0DB8:0:0:0:0:0:1", "2001:db8::1", 128},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", 128},  // the first of equal runs
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1", 128},
      {"::1.2.3.4", "::102:304", 128},  // no dotted tail but the mapped one
      {"::", "::", 128},
      {"fe80::1%eth0", "fe80::1%eth0", 128},
      {"", nullptr, 0},
      {"1.2.3", nullptr, 0},
      {"1.2.3.4%eth0", nullptr, 0},
      {"fe80::1%", nullptr, 0},
      {"::g", nullptr, 0},
      {" 1.2.3.4", nullptr, 0},
      {"1.2.3.4\0junk"sv, nullptr, 0},
      {"fe80::1%eth0\0"sv, nullptr, 0},
  };
  for (const auto& c : cases) {
    auto a = ipAddress::parse(c.in);
    if (!c.out) {
      EXPECT_FALSE(a) << c.in;
      continue;
    }
    ASSERT_TRUE(a) << c.in;
    EXPECT_EQ(a->String(), c.out) << c.in;
    EXPECT_EQ(a->bitLen(), c.bits) << c.in;
    EXPECT_EQ(ipAddress::parse(a->String()), a) << c.in;
  }
  EXPECT_EQ(ipAddress().String(), "invalid IP");
}

TEST(IpAddress, ZoneTakesPartInIdentityAndOrder) {
  ipAddress plain = ip("fe80::1"), eth0 = ip("fe80::1%eth0"), eth1 = ip("fe80::1%eth1");
  EXPECT_EQ(plain.zone(), "");
  EXPECT_EQ(eth0.zone(), "eth0");
  EXPECT_NE(plain, eth0);
  EXPECT_NE(eth0, eth1);
  EXPECT_EQ(eth0, ip("fe80::1%eth0"));  // equal text, separately parsed
  EXPECT_EQ(ipAddress::v6(plain.bytes(), ""), plain);
  EXPECT_EQ(eth0.withoutZone(), plain);
  EXPECT_EQ(eth0.withoutZone().zone(), "");

  // Family first, then the bytes, then the zone with none before any.
  std::vector<ipAddress> ordered = {ip("10.0.0.1"),     ip("10.0.0.2"), ip("::1"), plain,
                                    ip("fe80::1%a"),    eth0,           eth1,      ip("fe80::2%a"),
                                    ip("ff02::1%eth0"), ip("ff02::2")};
  for (size_t i = 0; i + 1 < ordered.size(); ++i) {
    EXPECT_LT(ordered[i], ordered[i + 1]) << ordered[i].String() << " " << ordered[i + 1].String();
    EXPECT_GT(ordered[i + 1], ordered[i]) << ordered[i].String();
    EXPECT_EQ(ordered[i] <=> ordered[i], std::strong_ordering::equal) << ordered[i].String();
  }
  std::map<ipAddress, int> byAddr{{plain, 1}, {eth0, 2}, {eth1, 3}};
  EXPECT_EQ(byAddr.size(), 3u);
  EXPECT_EQ(byAddr.at(ip("fe80::1%eth1")), 3);
}

TEST(IpAddress, CopiesKeepTheirZoneOnTheirOwn) {
  std::optional<ipAddress> original = ip("fe80::1%wlan0");
  ipAddress copy = *original;
  ipAddress assigned;
  assigned = copy;
  ipAddress moved = std::move(*original);
  original.reset();
  for (const ipAddress* a : {&copy, &assigned, &moved}) {
    EXPECT_EQ(a->zone(), "wlan0");
    EXPECT_EQ(a->String(), "fe80::1%wlan0");
  }
  assigned = ip("fe80::1");
  EXPECT_EQ(assigned.zone(), "");
  EXPECT_EQ(copy.zone(), "wlan0");
}

TEST(IpPrefix, ZonedAddressesStayOutsidePrefixes) {
  auto p = ipPrefix::parse("fe80::/10");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->contains(ip("fe80::1")));
  EXPECT_FALSE(p->contains(ip("fe80::1%eth0")));
  EXPECT_FALSE(ipPrefix::parse("fe80::1%eth0/64"));
  EXPECT_EQ(hostPrefix(ip("fe80::1%eth0")), *ipPrefix::parse("fe80::1/128"));
  EXPECT_EQ(hostPrefix(ip("fe80::1%eth0")).String(), "fe80::1/128");
  EXPECT_EQ(ipPrefix(ip("10.1.2.99"), 24).masked().String(), "10.1.2.0/24");
}

}  // namespace
}  // namespace base
