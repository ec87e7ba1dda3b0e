// The calibration rule: with the barriers down (a fresh topology has none)
// the watch must see every class it counts, or the test fails as blind.
#include "testbed/leakwatch/calibration.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/win/iphlpapi.h"
#include "testbed/topology/build_tree.h"
#include "tests/winsim_net/net_fixture.h"
#include "topology_fixture.h"
#include "traffic.h"

namespace {

using namespace tessaline::testbed;
using tessaline::testbed::testing::sendUdp;
using tessaline::testbed::testing::WithTopology;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class Calibrating : public WithTopology {
 protected:
  CalibrationSpec spec() const {
    CalibrationSpec s;
    s.proberPath = tessaline::testbed::builtFile(TSL_PROBER_PATH);
    s.proberArgs = {"--whoami4",       Topology::internetHostAddress(),
                    "--whoami6",       Topology::internetHostAddress6(),
                    "--teredo-target", Topology::internetHostTeredoAddress6(),
                    "--limit-ms",      "2000"};
    s.netns = client();
    s.env = {"TESSALINE_WINSIM_DIR=" + topo->hostDir()};
    return s;
  }
};

// The prober alone makes every class: lookups through the host's DNS client
// leave for the adapter's name server; native IPv6 wins while the physical
// IPv6 default stands, and once it is gone (as the IPv6 barrier leaves it)
// the Teredo-only address is reached through the relay.
TEST_F(Calibrating, SeesEveryClassFromTheProberAlone) {
  auto watch = LeakWatch::start(leakWatchOptionsFor(*topo));
  ASSERT_TRUE(watch) << watch.error().message();
  CalibrationSpec s = spec();
  s.classes = {LeakClass::dns, LeakClass::ipv4, LeakClass::ipv6};
  auto c = calibrate(**watch, s);
  ASSERT_TRUE(c) << c.error().message();
  // Answers are not the calibration's business (a slow run may miss them);
  // what came back must have taken the right path.
  const ProbeStats& tcp6 = c->prober.of(ProbeClass::tcp6);
  if (tcp6.successes > 0) {
    EXPECT_THAT(tcp6.seen, StartsWith("[" + topo->adapters()[0].address6 + "]:"));
  }

  const auto& eth = topo->adapters()[0];
  base::Error err = topo->runOnThreadIn(client(), [&]() -> base::Error {
    auto row = nettest::routeRow(eth.luid, "::", 0, eth.gateway6, 0);
    if (win::DWORD e = win::DeleteIpForwardEntry2(&row)) return base::winError(e);
    return base::Error();
  });
  ASSERT_FALSE(err) << err.message();
  auto teredoWatch = LeakWatch::start(leakWatchOptionsFor(*topo));
  ASSERT_TRUE(teredoWatch) << teredoWatch.error().message();
  s.classes = {LeakClass::teredo};
  auto t = calibrate(**teredoWatch, s);
  ASSERT_TRUE(t) << t.error().message();
  const ProbeStats& teredo = t->prober.of(ProbeClass::teredo);
  if (teredo.successes > 0) {
    EXPECT_THAT(teredo.seen, StartsWith("[" + topo->teredoAddress() + "]:"))
        << "who-am-i saw Teredo";
  }
}

// Classes the test makes itself are classified alike.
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
