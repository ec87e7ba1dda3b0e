// The leak watch on a topology's client namespace: what it counts, what it
// passes over, and that a capture with drops fails the run.
#include "testbed/leakwatch/leak_watch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "topology_fixture.h"
#include "traffic.h"

namespace {

using namespace tessaline::testbed;
using tessaline::testbed::testing::sendUdp;
using tessaline::testbed::testing::WithTopology;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

constexpr auto kLimit = std::chrono::seconds(20);

class LeakWatchOnClient : public WithTopology {
 protected:
  std::unique_ptr<LeakWatch> startWatch(std::vector<const char*> allowed = {}, int queue = 0) {
    std::vector<AllowedEndpoint> list;
    for (const char* a : allowed) list.push_back(*parseAllowedEndpoint(a));
    LeakWatchOptions options = leakWatchOptionsFor(*topo, list);
    options.receiveBufferBytes = queue;
    auto w = LeakWatch::start(options);
    EXPECT_TRUE(w) << w.error().message();
    return w ? std::move(*w) : nullptr;
  }
  // Waits for n packets of class c; the report's text when they do not come.
  static std::string awaitCount(LeakWatch& w, LeakClass c, uint64_t n) {
    if (w.waitUntil([&](const LeakReport& r) { return r.count(c) >= n; }, kLimit)) return {};
    return "no " + std::string(leakClassName(c)) + " packet seen:\n" + w.snapshot().text();
  }
};

TEST_F(LeakWatchOnClient, FindsThePhysicalLinksOnly) {
  // Loopback and the Teredo interface are no physical links.
  auto w = LeakWatch::start({client()});
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_THAT((*w)->interfaces(), ElementsAre("eth0"));
  EXPECT_FALSE(LeakWatch::start({client(), {"no-such-link"}}));
  // A namespace is a name, not a path to another namespace such as the machine's.
  EXPECT_FALSE(LeakWatch::start({"../../proc/self/ns/net", {"lo"}}));
}

TEST_F(LeakWatchOnClient, CatchesADnsQueryToTheIspResolverAndQuotesIt) {
  auto w = startWatch();
  ASSERT_TRUE(w);
  ASSERT_FALSE(sendUdp(client(), Topology::dnsServerAddress(), 53));
  ASSERT_EQ(awaitCount(*w, LeakClass::dns, 1), "");
  LeakReport r = w->stop();
  EXPECT_EQ(r.count(LeakClass::dns), 1u) << r.text();
  EXPECT_EQ(r.leaks(), 1u) << r.text();
  EXPECT_FALSE(r.blind()) << r.text();
  ASSERT_FALSE(r.offenders.empty());
  EXPECT_THAT(r.offenders[0],
              MatchesRegex("eth0 dns: ipv4 udp 192\\.168\\.1\\.2:[0-9]+ > 198\\.51\\.100\\.53:53 "
                           "len 44"));
  base::Error verdict = leakVerdict(r);
  ASSERT_TRUE(verdict);
  EXPECT_THAT(verdict.message(), HasSubstr("saw 1 leaking packets"));
  EXPECT_THAT(verdict.message(), HasSubstr(r.offenders[0]));
}

// Each case sends what must pass first, then one packet that must count: once
// that one is seen, everything before it was classified.
TEST_F(LeakWatchOnClient, PassesAllowedEndpointsAndLinkScopeIpv6) {
  struct Send {
    const char* address;
    uint16_t port;
    const char* link = "";
  };
  struct Case {
    const char* name;
    std::vector<const char*> allowed;
    std::vector<Send> passing;
    Send counted;
    LeakClass countedAs;
    PassedKind passedAs;
    const char* quoted;
  } cases[] = {
      {"allowed endpoints",
       {"203.0.113.10:51820", "203.0.113.11"},
       {{"203.0.113.10", 51820}, {"203.0.113.11", 9}, {"203.0.113.11", 53}},
       {"203.0.113.10", 51821},
       LeakClass::ipv4,
       PassedKind::allowed,
       "> 203.0.113.10:51821"},
      {"link-local, link multicast and neighbour discovery",
       {},
       {{"ff02::1", 9, "eth0"}, {"fe80::99", 9, "eth0"}},
       {"2001:db8:80::80", 9},
       LeakClass::ipv6,
       PassedKind::linkScope6,
       "> [2001:db8:80::80]:9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = startWatch(c.allowed);
    ASSERT_TRUE(w);
    for (const auto& s : c.passing)
      ASSERT_FALSE(sendUdp(client(), s.address, s.port, 1, 16, s.link));
    ASSERT_FALSE(sendUdp(client(), c.counted.address, c.counted.port));
    ASSERT_EQ(awaitCount(*w, c.countedAs, 1), "");
    LeakReport r = w->stop();
    EXPECT_EQ(r.leaks(), 1u) << r.text();
    EXPECT_GE(r.passedCount(c.passedAs), c.passing.size()) << r.text();
    ASSERT_EQ(r.offenders.size(), 1u) << r.text();
    EXPECT_THAT(r.offenders[0], HasSubstr(c.quoted));
  }
}

// The same burst, all of it to an allowed endpoint: with a queue too small
// for it the run fails as blind though no leak was counted.
TEST_F(LeakWatchOnClient, ACaptureThatDroppedPacketsFailsTheRun) {
  struct Case {
    const char* name;
    int queue;
    bool blind;
  } cases[] = {{"large queue", 0, false}, {"tiny queue", 1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = startWatch({"203.0.113.10"}, c.queue);
    ASSERT_TRUE(w);
    // The first packet waits for ARP; the burst goes out at once.
    ASSERT_FALSE(sendUdp(client(), "203.0.113.10", 51820));
    ASSERT_TRUE(w->waitUntil(
        [](const LeakReport& r) { return r.passedCount(PassedKind::allowed) >= 1; }, kLimit));
    w->holdReads(true);
    ASSERT_FALSE(sendUdp(client(), "203.0.113.10", 51820, 200, 512));
    w->holdReads(false);
    LeakReport r = w->stop();
    EXPECT_EQ(r.leaks(), 0u) << r.text();
    EXPECT_EQ(r.blind(), c.blind) << r.text();
    EXPECT_EQ(r.dropped > 0, c.blind) << r.text();
    base::Error verdict = leakVerdict(r);
    EXPECT_EQ(static_cast<bool>(verdict), c.blind) << verdict.message();
    if (c.blind) {
      EXPECT_THAT(verdict.message(), HasSubstr("blind"));
    }
  }
}

}  // namespace
