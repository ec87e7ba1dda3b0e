#include "platform/wg/allowed_ips.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <vector>

#include "platform/wg/endpoint.h"

namespace wg {
namespace {

TEST(AllowedIps, LongestPrefixWinsForBothFamilies) {
  AllowedIps<int> t;
  for (auto [text, v] : std::vector<std::pair<const char*, int>>{
           {"0.0.0.0/0", 1},
           {"10.0.0.0/8", 2},
           {"10.1.0.0/16", 3},
           {"10.1.2.3/32", 4},
           {"10.1.2.99/24", 5},  // host bits are dropped: 10.1.2.0/24
           {"::/0", 6},
           {"fd00::/8", 7},
           {"fd00:1::/32", 8},
           {"fd00:1::1/128", 9}}) {
    auto p = parsePrefix(text);
    ASSERT_TRUE(p.ok()) << text;
    t.insert(*p, v);
  }
  struct Case {
    const char* addr;
    int want;
  } cases[] = {{"192.0.2.1", 1}, {"10.200.0.1", 2}, {"10.1.9.9", 3},
               {"10.1.2.3", 4},  {"10.1.2.4", 5},   {"2001:db8::1", 6},
               {"fd55::1", 7},   {"fd00:1::2", 8},  {"fd00:1::1", 9}};
  for (auto& c : cases) {
    int family;
    uint8_t a[16];
    ASSERT_TRUE(parseIp(c.addr, family, a));
    EXPECT_EQ(t.lookup(family, a), c.want) << c.addr;
  }
  // Removing a value leaves the shorter prefixes in charge.
  t.removeValue(4);
  t.removeValue(9);
  int family;
  uint8_t a[16];
  parseIp("10.1.2.3", family, a);
  EXPECT_EQ(t.lookup(family, a), 5);
  parseIp("fd00:1::1", family, a);
  EXPECT_EQ(t.lookup(family, a), 8);
  std::vector<std::string> listed;
  t.forEach(5, [&](const Prefix& p) { listed.push_back(p.String()); });
  EXPECT_EQ(listed, std::vector<std::string>{"10.1.2.0/24"});
  AllowedIps<int> empty;
  EXPECT_EQ(empty.lookup(family, a), 0);
}

}  // namespace
}  // namespace wg
