/*
 * Checks that interfaceLUID behaves like the 64-bit number it wraps: it prints, compares, orders
 * and hashes by that value alone. Zero counts as empty, and going to win::NET_LUID and back must
 * lose nothing.
 */
#include "vpn/client/cmd/tessaline/common/luid.h"

#include <gtest/gtest.h>

#include <set>
#include <unordered_set>

namespace {

using namespace tessaline;

TEST(InterfaceLUID, PrintsAsTheDecimalNumberTheLogsShow) {
  struct row {
    uint64_t value;
    const char* format;
    const char* want;
  };
  // The largest value would print as -1 if it went through a signed conversion, and 255 as ff
  // shows that the wrapper honours the verb it is given.
  const row rows[] = {
      {0, "%d", "0"},
      {1689399632855040ULL, "%d", "1689399632855040"},
      {0xFFFFFFFFFFFFFFFFULL, "%d", "18446744073709551615"},
      {1689399632855040ULL, "luid=%v", "luid=1689399632855040"},
      {255, "%x", "ff"},
  };
  for (const row& r : rows) {
    EXPECT_EQ(base::sprintf(r.format, interfaceLUID(r.value)), r.want) << r.value;
    // Exactly what the bare number printed.
    EXPECT_EQ(base::sprintf(r.format, interfaceLUID(r.value)), base::sprintf(r.format, r.value));
  }
}

TEST(InterfaceLUID, CarriesTheHostsValueBothWays) {
  win::NET_LUID net{};
  net.Info.IfType = 53;
  net.Info.NetLuidIndex = 0x000102;
  interfaceLUID luid(net);
  EXPECT_EQ(luid.value(), net.Value);
  EXPECT_EQ(luid.net().Value, net.Value);
  EXPECT_FALSE(luid.empty());
  EXPECT_TRUE(interfaceLUID().empty());
  EXPECT_TRUE(interfaceLUID(0).empty());
}

TEST(InterfaceLUID, OrdersAndHashesByValue) {
  const interfaceLUID a(7), b(9), a2(7);
  EXPECT_TRUE(a == a2);
  EXPECT_TRUE(a != b);
  EXPECT_TRUE(a < b);
  EXPECT_FALSE(b < a);
  // a2 equals a, so three inserts leave two entries, the smallest first.
  std::set<interfaceLUID> ordered{b, a, a2};
  EXPECT_EQ(ordered.size(), 2u);
  EXPECT_EQ(ordered.begin()->value(), 7u);
  std::unordered_set<interfaceLUID> hashed{a, b, a2};
  EXPECT_EQ(hashed.size(), 2u);
  EXPECT_EQ(hashed.count(interfaceLUID(9)), 1u);
  EXPECT_EQ(hashed.count(interfaceLUID(8)), 0u);
}

}  // namespace
