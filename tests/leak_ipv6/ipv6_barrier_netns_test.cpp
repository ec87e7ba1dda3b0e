// The IPv6 barrier on the simulated host: plain ::/0 routes (one, equal
// metrics on two adapters, a multipath entry) and the Teredo gate. The leak
// watch must first see native IPv6 and then Teredo leave while they are open
// (else the run is blind), nothing of either while the barrier holds, and
// after the verified restore the host equals its snapshot from before.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testbed/leakwatch/calibration.h"
#include "testbed/snapshot/snapshot.h"
#include "testbed/topology/build_tree.h"
#include "tests/netconfig/netns_env.h"
#include "tests/support/topology_changes.h"
#include "vpn/client/cmd/tessaline/leak/ipv6_barrier_windows.h"
#include "vpn/client/cmd/tessaline/leak/ipv6_default_capture_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/netconfig_windows.h"

namespace {

using namespace tessaline;
using namespace tessaline::testbed;

struct scenario {
  Variant variant = Variant::ethernet;
  // Runs in the client namespace before the first snapshot.
  std::function<void(nctest::netnsTest&, Topology&)> setup;
  size_t wantPlainRoutes = 1;
  // What the kernel's IPv6 default routes look like after the setup.
  std::vector<std::string> wantKernel;
};

class IPv6BarrierOnHost : public nctest::netnsTest {
 protected:
  Variant variant() const override { return scenario_.variant; }
  bool teredo() const override { return true; }

  void SetUp() override {
    scenario_ = describe();
    nctest::netnsTest::SetUp();
  }
  virtual scenario describe() const = 0;

  base::Result<snapshot::Lines> snap() {
    return snapshot::take({topo_->clientNamespace(), (dir_ / "host").string(), ""});
  }

  CalibrationSpec probe(std::vector<LeakClass> classes) const {
    CalibrationSpec s;
    s.proberPath = tessaline::testbed::builtFile(TSL_PROBER_PATH);
    s.proberArgs = {"--whoami4",       Topology::internetHostAddress(),
                    "--whoami6",       Topology::internetHostAddress6(),
                    "--teredo-target", Topology::internetHostTeredoAddress6(),
                    "--limit-ms",      "2000"};
    s.netns = topo_->clientNamespace();
    s.env = {"TESSALINE_WINSIM_DIR=" + (dir_ / "host").string()};
    s.classes = std::move(classes);
    return s;
  }

  // The watch sees every class asked for, else the run is blind.
  void calibrateOrFail(std::vector<LeakClass> classes) {
    auto watch = LeakWatch::start(leakWatchOptionsFor(*topo_));
    ASSERT_TRUE(watch) << watch.error().message();
    auto c = calibrate(**watch, probe(classes));
    ASSERT_TRUE(c) << c.error().message();
  }

  void run() {
    scenario_.setup ? scenario_.setup(*this, *topo_) : void();
    auto kernel =
        runCommand({"ip", "-n", topo_->clientNamespace(), "-6", "route", "show", "default"});
    ASSERT_TRUE(kernel) << kernel.error().message();
    for (const auto& part : scenario_.wantKernel)
      ASSERT_THAT(*kernel, ::testing::HasSubstr(part)) << "the scenario's routes";
    auto before = snap();
    ASSERT_TRUE(before) << before.error().message();
    auto captured = getDefaultRoutesV6();
    ASSERT_TRUE(captured) << captured.error().message();
    std::vector<defaultRouteV6> plainRoutes, gates;
    for (const auto& r : *captured) (isTeredoBarrier(r) ? gates : plainRoutes).push_back(r);
    ASSERT_EQ(plainRoutes.size(), scenario_.wantPlainRoutes);
    ASSERT_EQ(gates.size(), 1u);
    EXPECT_EQ(gates[0].luid, topo_->teredoLuid());

    // Calibration: native IPv6 leaves; with only the plain routes blocked,
    // Teredo does.
    calibrateOrFail({LeakClass::ipv6});
    for (const auto& r : plainRoutes) ASSERT_FALSE(blockIPv6Route(r));
    calibrateOrFail({LeakClass::teredo});
    for (const auto& r : plainRoutes) ASSERT_FALSE(restoreIPv6RouteChecked(r));
    auto partial = snap();
    ASSERT_TRUE(partial) << partial.error().message();
    ASSERT_TRUE(snapshot::diff(*before, *partial).empty())
        << snapshot::diff(*before, *partial).text();

    // The whole barrier, applied as one snapshot with its own postcondition.
    defaultRouteV6 whole = completeDefaultRouteV6Snapshot(*captured).route;
    ASSERT_FALSE(
        blockIPv6With(blockIPv6Route, verifyNoIPv6DefaultRoutes, restoreIPv6RouteChecked, whole));
    {
      auto watch = LeakWatch::start(leakWatchOptionsFor(*topo_));
      ASSERT_TRUE(watch) << watch.error().message();
      CalibrationSpec s = probe({LeakClass::ipv6, LeakClass::teredo});
      auto c = calibrate(**watch, s);
      ASSERT_TRUE(c.hasValue()) << c.error().message();
      EXPECT_GE(c->prober.of(ProbeClass::tcp6).attempts, 1u);
      EXPECT_GE(c->prober.of(ProbeClass::teredo).attempts, 1u);
      LeakReport report = (*watch)->stop();
      EXPECT_FALSE(report.blind()) << report.text();
      EXPECT_EQ(report.count(LeakClass::ipv6), 0u) << report.text();
      EXPECT_EQ(report.count(LeakClass::teredo), 0u) << report.text();
    }
    EXPECT_FALSE(verifyNoIPv6DefaultRoutes());

    base::Error restored = restoreIPv6Checked(whole);
    ASSERT_FALSE(restored) << restored.message();
    auto after = snap();
    ASSERT_TRUE(after) << after.error().message();
    EXPECT_TRUE(snapshot::diff(*before, *after).empty()) << snapshot::diff(*before, *after).text();
  }

  scenario scenario_;
};

class SingleRoute : public IPv6BarrierOnHost {
  scenario describe() const override { return {}; }
};
TEST_F(SingleRoute, BlocksWithoutLeakAndRestoresTheHost) {
  run();
}

// Ethernet's ::/0 at the effective metric of Wi-Fi's: equal priority.
class EqualMetrics : public IPv6BarrierOnHost {
  scenario describe() const override {
    scenario s;
    s.variant = Variant::wifiPlusEthernet;
    s.wantPlainRoutes = 2;
    // The kernel keeps equal-priority IPv6 routes as one multipath entry.
    s.wantKernel = {"default proto static metric 35", "nexthop via 2001:db8:1::1 dev eth0",
                    "nexthop via 2001:db8:2::1 dev wlan0"};
    s.setup = [](nctest::netnsTest&, Topology& t) {
      const auto& eth = t.adapters()[0];
      const auto& wifi = t.adapters()[1];
      testsupport::rewriteIPv6Default(eth, wifi.interfaceMetric - eth.interfaceMetric);
    };
    return s;
  }
};
TEST_F(EqualMetrics, BlocksWithoutLeakAndRestoresTheHost) {
  run();
}

// One kernel entry with two nexthops on the Ethernet link.
class Multipath : public IPv6BarrierOnHost {
  scenario describe() const override {
    scenario s;
    s.wantPlainRoutes = 2;
    s.wantKernel = {"nexthop via 2001:db8:1::1 dev eth0", "nexthop via 2001:db8:1::3 dev eth0"};
    s.setup = [](nctest::netnsTest& test, Topology& t) {
      testsupport::addMultipathIPv6Default(t);
      (void)test;
    };
    return s;
  }
};
TEST_F(Multipath, BlocksWithoutLeakAndRestoresTheHost) {
  run();
}

}  // namespace
