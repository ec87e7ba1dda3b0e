#include "platform/wg/allowed_ips.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/wg/uapi_parse.h"

namespace wg {
namespace {

// The table's answer for an address as a packet header carries it.
int find(const AllowedIps<int>& t, const char* text) {
  auto a = base::ipAddress::parse(text);
  EXPECT_TRUE(a) << text;
  if (!a) return -1;
  return t.lookup(a->is4() ? 4 : 6, a->bytes().data());
}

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
    auto p = parseAllowedIp(text);
    ASSERT_TRUE(p.ok()) << text;
    t.insert(*p, v);
  }
  struct Case {
    const char* addr;
    int want;
  } cases[] = {{"192.0.2.1", 1}, {"10.200.0.1", 2}, {"10.1.9.9", 3},
               {"10.1.2.3", 4},  {"10.1.2.4", 5},   {"2001:db8::1", 6},
               {"fd55::1", 7},   {"fd00:1::2", 8},  {"fd00:1::1", 9}};
  for (auto& c : cases) EXPECT_EQ(find(t, c.addr), c.want) << c.addr;
  // Removing a value leaves the shorter prefixes in charge.
  t.removeValue(4);
  t.removeValue(9);
  EXPECT_EQ(find(t, "10.1.2.3"), 5);
  EXPECT_EQ(find(t, "fd00:1::1"), 8);
  std::vector<std::string> listed;
  t.forEach(5, [&](const base::ipPrefix& p) { listed.push_back(p.String()); });
  EXPECT_EQ(listed, std::vector<std::string>{"10.1.2.0/24"});
  AllowedIps<int> empty;
  EXPECT_EQ(find(empty, "fd00:1::1"), 0);
}

TEST(AllowedIps, ListsAValuesPrefixesInAddressOrder) {
  AllowedIps<int> t;
  for (const char* text : {"fd00:1::/64", "10.2.0.0/16", "0.0.0.0/0", "::ffff:10.0.0.0/104",
                           "10.1.2.3", "fd00::1", "::/0"})
    t.insert(*parseAllowedIp(text), 1);
  t.insert(*parseAllowedIp("10.2.0.0/24"), 2);
  t.insert(base::ipPrefix(), 1);  // invalid: ignored
  std::vector<std::string> listed;
  t.forEach(1, [&](const base::ipPrefix& p) { listed.push_back(p.String()); });
  EXPECT_EQ(listed,
            (std::vector<std::string>{"0.0.0.0/0", "10.1.2.3/32", "10.2.0.0/16", "::/0",
                                      "::ffff:10.0.0.0/104", "fd00::1/128", "fd00:1::/64"}));
  EXPECT_EQ(find(t, "10.2.0.9"), 2);
  EXPECT_EQ(find(t, "10.2.1.9"), 1);
  // What a value lists parses back into the same list.
  AllowedIps<int> again;
  t.forEach(1, [&](const base::ipPrefix& p) {
    auto back = parseAllowedIp(p.String());
    ASSERT_TRUE(back.ok()) << p.String();
    EXPECT_EQ(*back, p);
    again.insert(*back, 1);
  });
  std::vector<std::string> relisted;
  again.forEach(1, [&](const base::ipPrefix& p) { relisted.push_back(p.String()); });
  EXPECT_EQ(relisted, listed);
}

TEST(AllowedIps, TextFormTakesOneCanonicalPrefix) {
  using namespace std::literals;
  struct Case {
    std::string_view in;
    const char* out;  // nullptr: rejected
  } cases[] = {
      {"10.1.2.99/24", "10.1.2.0/24"},
      {"10.1.2.3", "10.1.2.3/32"},
      {"fd00::1", "fd00::1/128"},
      {"10.0.0.0/08", "10.0.0.0/8"},
      {"10.0.0.0/000", "0.0.0.0/0"},
      {"::/0", "::/0"},
      {"2001:DB8:0:0:1::/32", "2001:db8::/32"},
      {"::ffff:10.1.2.3/120", "::ffff:10.1.2.0/120"},
      {"::1.2.3.4/128", "::102:304/128"},  // only the mapped form keeps a dotted tail
      {"10.0.0.0/33", nullptr},
      {"fd00::/129", nullptr},
      {"10.0.0.0/", nullptr},
      {"10.0.0.0/1a", nullptr},
      {"10.0.0.0/0008", nullptr},
      {"10.0.0.0/-1", nullptr},
      {"10.0.0.0/24/1", nullptr},
      {"fe80::1%eth0/64", nullptr},
      {"fe80::1%eth0", nullptr},
      {"10.0.0", nullptr},
      {"/24", nullptr},
      {"", nullptr},
      {"10.0.0.1\0junk/8"sv, nullptr},
  };
  for (const auto& c : cases) {
    auto p = parseAllowedIp(c.in);
    if (!c.out) {
      EXPECT_FALSE(p.ok()) << c.in;
      continue;
    }
    ASSERT_TRUE(p.ok()) << c.in << ": " << p.error().message();
    EXPECT_EQ(p->String(), c.out) << c.in;
  }
}

}  // namespace
}  // namespace wg
