// The calibration rule: with the barriers down (a fresh topology has none)
// the watch must see every class it counts, or the test fails as blind.
#include "testbed/leakwatch/calibration.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "topology_fixture.h"
#include "traffic.h"

namespace {

using namespace tessaline::testbed;
using tessaline::testbed::testing::sendUdp;
using tessaline::testbed::testing::WithTopology;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// An IPv6 host the topology does not have yet: the probes still leave
// through the physical link, which is all the calibration needs.
constexpr const char* kInternetHost6 = "2001:db8:80::80";
// An address of Teredo's prefix; with no Teredo datapath it leaves as plain IPv6.
constexpr const char* kTeredoOnly = "2001:0:c000:250::1";

class Calibrating : public WithTopology {
 protected:
  CalibrationSpec spec() const {
    CalibrationSpec s;
    s.proberPath = TSL_PROBER_PATH;
    s.proberArgs = {"--whoami4",       Topology::internetHostAddress(),
                    "--whoami6",       kInternetHost6,
                    "--teredo-target", kTeredoOnly,
                    "--limit-ms",      "2000"};
    s.netns = client();
    s.env = {"TESSALINE_WINSIM_DIR=" + topo->hostDir()};
    return s;
  }
};

// The host's DNS client and Teredo cannot make their classes here yet, so the
// test sends them itself: the watch's classification of both is proven.
TEST_F(Calibrating, SeesEveryClassWithTheProberAndTheTestsOwnTraffic) {
  auto watch = LeakWatch::start(leakWatchOptionsFor(*topo));
  ASSERT_TRUE(watch) << watch.error().message();
  CalibrationSpec s = spec();
  s.extraTraffic = [&]() -> base::Error {
    if (base::Error e = sendUdp(client(), Topology::dnsServerAddress(), 53)) return e;
    return sendUdp(client(), Topology::vpnNodeAddresses()[0], 3544);
  };
  auto c = calibrate(**watch, s);
  ASSERT_TRUE(c) << c.error().message();
  for (LeakClass k : kAllLeakClasses) EXPECT_GE(c->seen.count(k), 1u) << leakClassName(k);
  // The traffic went out directly: who-am-i saw the physical address.
  const ProbeStats& tcp4 = c->prober.of(ProbeClass::tcp4);
  EXPECT_GE(tcp4.attempts, 1u);
  if (tcp4.successes > 0) {
    EXPECT_THAT(tcp4.seen, StartsWith(clientAddress() + ":"));
  }
}

TEST_F(Calibrating, FailsAsBlindNamingEachClassItDidNotSee) {
  auto watch = LeakWatch::start(leakWatchOptionsFor(*topo));
  ASSERT_TRUE(watch) << watch.error().message();
  CalibrationSpec s = spec();
  s.proberArgs = {"--name", "", "--whoami4", Topology::internetHostAddress()};
  s.classes = {LeakClass::teredo, LeakClass::ipv4, LeakClass::ipv6};
  s.rounds = 1;
  auto c = calibrate(**watch, s);
  ASSERT_FALSE(c);
  EXPECT_THAT(c.error().message(), HasSubstr("blind to teredo, ipv6:"));
  EXPECT_THAT(c.error().message(), Not(HasSubstr("ipv4,")));
  ASSERT_TRUE(c.hasValue());
  EXPECT_GE(c->seen.count(LeakClass::ipv4), 1u);
  EXPECT_EQ(c->prober.of(ProbeClass::tcp4).successes, c->prober.of(ProbeClass::tcp4).attempts);
}

// A prober that cannot run is no blind watch but a broken calibration.
TEST_F(Calibrating, SaysSoWhenTheProberFails) {
  auto watch = LeakWatch::start(leakWatchOptionsFor(*topo));
  ASSERT_TRUE(watch) << watch.error().message();
  CalibrationSpec s = spec();
  s.proberArgs = {"--rounds", "not-a-number"};
  auto c = calibrate(**watch, s);
  ASSERT_FALSE(c);
  EXPECT_THAT(c.error().message(), HasSubstr("the prober ended with code 2"));
}

// A class the test leaves out is not asked for.
TEST_F(Calibrating, AsksOnlyForTheClassesItIsGiven) {
  auto watch = LeakWatch::start(leakWatchOptionsFor(*topo));
  ASSERT_TRUE(watch) << watch.error().message();
  CalibrationSpec s = spec();
  s.proberArgs = {"--name", "", "--whoami4", Topology::internetHostAddress()};
  s.classes = {LeakClass::ipv4};
  auto c = calibrate(**watch, s);
  ASSERT_TRUE(c) << c.error().message();
}

}  // namespace
