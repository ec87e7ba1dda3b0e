// The fake pool: one address a name, stable while the name is in use, the
// least recently used name evicted at the limit.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/proxy/fake_pool.h"

namespace {

namespace px = tessaline::proxy;

px::FakePool pool(uint32_t size) {
  return px::FakePool(*base::ipPrefix::parse("198.18.0.0/15"), size);
}

TEST(FakePool, AddressesStayWithTheirNames) {
  auto p = pool(3);
  auto a = p.addressFor("a.test");
  EXPECT_EQ(a.String(), "198.18.0.1");
  EXPECT_EQ(p.addressFor("A.Test."), a) << "case and final dot do not make another name";
  auto b = p.addressFor("b.test");
  EXPECT_NE(a, b);
  EXPECT_EQ(p.nameFor(a), "a.test");
  EXPECT_EQ(p.nameFor(b), "b.test");
  EXPECT_EQ(p.nameFor(*base::ipAddress::parse("198.18.0.9")), std::nullopt);
  EXPECT_EQ(p.nameFor(*base::ipAddress::parse("192.0.2.1")), std::nullopt);
}

TEST(FakePool, LeastRecentlyUsedGoesFirst) {
  auto p = pool(3);
  auto a = p.addressFor("a.test");
  auto b = p.addressFor("b.test");
  auto c = p.addressFor("c.test");
  // Use marks a name recent: by name (a) and by address (b).
  p.addressFor("a.test");
  p.nameFor(b);
  // c is now the least recently used: d takes its address.
  auto d = p.addressFor("d.test");
  EXPECT_EQ(d, c);
  EXPECT_EQ(p.nameFor(c), "d.test");
  EXPECT_EQ(p.nameFor(a), "a.test");
  EXPECT_EQ(p.nameFor(b), "b.test");
  // Next to go is a (b was just read): c comes back at a's address.
  p.nameFor(d);
  EXPECT_EQ(p.addressFor("c.test"), a);
  EXPECT_EQ(p.nameFor(a), "c.test");
}

TEST(FakePool, HoldsAtMostItsSize) {
  auto p = pool(1000);
  std::vector<base::ipAddress> seen;
  for (int i = 0; i < 2500; ++i) seen.push_back(p.addressFor("n" + std::to_string(i) + ".test"));
  std::sort(seen.begin(), seen.end());
  seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
  EXPECT_EQ(seen.size(), 1000u);
  for (int i = 1500; i < 2500; ++i) {
    auto name = "n" + std::to_string(i) + ".test";
    EXPECT_EQ(p.nameFor(p.addressFor(name)), name);
  }
}

}  // namespace
