// Every barrier at once under the leak watch, per topology variant: the
// watch must first see each class the variant can leak (else the run is
// blind), nothing of any while the kill switch, the IPv6 routes, the Teredo
// gate and the DNS barrier are held as one write-ahead mutation, and after
// the owner's teardown the host equals its snapshot.
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/winsim/net_faults.h"
#include "testbed/leak-scenario/barrier_set.h"
#include "testbed/leakwatch/calibration.h"
#include "testbed/snapshot/snapshot.h"
#include "testbed/topology/build_tree.h"
#include "tests/support/topology_changes.h"
#include "tests/winsim_net/net_fixture.h"
#include "vpn/client/cmd/tessaline/leak/ipv6_barrier_windows.h"
#include "vpn/client/cmd/tessaline/leak/ipv6_default_capture_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/netconfig_windows.h"

namespace {

using namespace tessaline;
using namespace tessaline::testbed;
namespace fs = std::filesystem;

// Ethernet's ::/0 at the effective metric of Wi-Fi's: one kernel entry with
// a nexthop on each link.
void equalMetrics(Topology& t) {
  // Needs a variant with two adapters, Ethernet first. The effective metric is the route's plus
  // the interface's, so the difference makes the sums meet: with interface metrics 25 and 35, a
  // route metric of 10 brings Ethernet to 35.
  const auto& eth = t.adapters()[0];
  const auto& wifi = t.adapters()[1];
  testsupport::rewriteIPv6Default(eth, wifi.interfaceMetric - eth.interfaceMetric);
}

// Windows leaves the adapters' IPv6 name servers out of its list.
void hiddenDNSFamily(Topology& t) {
  // 23 is the Windows value of AF_INET6. A failed assertion leaves only this helper, so the test
  // checks for fatal failures after the setup call.
  for (const auto& a : t.adapters()) ASSERT_FALSE(winsim::netfaults::hideDnsServers(a.luid, 23));
}

// The defaults describe plain Ethernet, so a case names only what differs. plainIPv6Routes counts
// the captured IPv6 default routes other than the Teredo gate, and must follow any change that
// setup makes to them.
struct variantCase {
  const char* name;
  Variant variant = Variant::ethernet;
  bool teredo = false;
  std::function<void(Topology&)> setup;
  size_t plainIPv6Routes = 1;
};

// GoogleTest finds this by argument-dependent lookup; without it a failure would print the raw
// bytes of the structure.
void PrintTo(const variantCase& c, std::ostream* os) {
  *os << c.name;
}

class CombinedBarrierUnderWatch : public nettest::ClientNamespaceTest,
                                  public ::testing::WithParamInterface<variantCase> {
 protected:
  TopologyOptions options() override {
    return {.variant = GetParam().variant, .teredo = GetParam().teredo};
  }
  void SetUp() override {
    ClientNamespaceTest::SetUp();
    // The base set-up may skip or fail, leaving no topology to work on. TearDown still runs, which
    // is why it checks topo and root_ first.
    if (IsSkipped() || HasFatalFailure()) return;
    // mkdtemp writes the final name into its argument, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/tsl-leak-watch-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(run());
    ::setenv("APPDATA", (root_ + "/appdata").c_str(), 1);
    ::setenv("LOCALAPPDATA", (root_ + "/appdata").c_str(), 1);
  }
  void TearDown() override {
    if (topo) (void)winsim::netfaults::clearAll();
    std::error_code ec;
    // The error-code overload keeps a failed clean-up from throwing out of TearDown.
    if (!root_.empty()) fs::remove_all(root_, ec);
    ClientNamespaceTest::TearDown();
  }

  std::string run() const { return root_ + "/run"; }
  snapshot::Lines snap() {
    // The run folder is part of the snapshot, so a state file left after teardown shows up as a
    // difference.
    auto lines = snapshot::take({topo->clientNamespace(), topo->hostDir(), run()});
    EXPECT_TRUE(lines) << lines.error().message();
    return lines ? *lines : snapshot::Lines{};
  }
  template <typename Classes>
  CalibrationSpec probe(const Classes& classes) const {
    CalibrationSpec s;
    s.proberPath = tessaline::testbed::builtFile(TSL_PROBER_PATH);
    s.proberArgs = {"--name",     "internet.test",
                    "--whoami4",  Topology::internetHostAddress(),
                    "--whoami6",  Topology::internetHostAddress6(),
                    "--limit-ms", "2000"};
    // The Teredo target is passed only when the variant has Teredo.
    if (GetParam().teredo) {
      s.proberArgs.push_back("--teredo-target");
      s.proberArgs.push_back(Topology::internetHostTeredoAddress6());
    }
    s.netns = topo->clientNamespace();
    s.env = {"TESSALINE_WINSIM_DIR=" + topo->hostDir()};
    s.classes.assign(classes.begin(), classes.end());
    return s;
  }
  // With the barriers down the watch sees every class asked for, else the
  // run is blind.
  void calibrateOrFail(const std::vector<LeakClass>& classes) {
    // Uses a watch of its own, so traffic provoked here is not counted in the report taken while
    // the barriers are held.
    auto watch = LeakWatch::start(leakWatchOptionsFor(*topo));
    ASSERT_TRUE(watch) << watch.error().message();
    auto c = calibrate(**watch, probe(classes));
    ASSERT_TRUE(c.ok()) << "blind: " << c.error().message();
  }

  std::string root_;
};

TEST_P(CombinedBarrierUnderWatch, NothingLeavesAndTheHostComesBack) {
  if (GetParam().setup) GetParam().setup(*topo);
  if (HasFatalFailure()) return;
  // Taken after the variant's setup but before any barrier or probe, so the final comparison
  // expects the setup's own changes to remain.
  const snapshot::Lines before = snap();
  auto targets = scenario::captureBarrierTargets();
  ASSERT_TRUE(targets) << targets.error().message();
  size_t plain = 0, gates = 0;
  // A Teredo gate sits in the same list as the plain routes, so the two are counted apart; each
  // gate also accounts for one DNS target beyond the adapters.
  for (const auto& r : targets->v6) ++(isTeredoBarrier(r) ? gates : plain);
  EXPECT_EQ(plain, GetParam().plainIPv6Routes);
  EXPECT_EQ(gates, GetParam().teredo ? 1u : 0u);
  EXPECT_EQ(targets->v4.size(), topo->adapters().size());
  EXPECT_EQ(targets->dns.size(), topo->adapters().size() + gates);

  calibrateOrFail({LeakClass::dns, LeakClass::ipv6, LeakClass::ipv4});
  if (GetParam().teredo) {
    // The plain routes win over the gate's ::/0: Teredo leaves once they are gone.
    for (const auto& r : targets->v6) {
      if (!isTeredoBarrier(r)) {
        ASSERT_FALSE(blockIPv6Route(r));
      }
    }
    calibrateOrFail({LeakClass::teredo});
    for (const auto& r : targets->v6) {
      if (!isTeredoBarrier(r)) {
        // The routes must return before the barriers are held, because the targets were captured
        // with them present.
        ASSERT_FALSE(restoreIPv6RouteChecked(r));
      }
    }
  }
  // Assertions inside calibrateOrFail return only from that helper, so a blind run has to be
  // stopped here.
  if (HasFatalFailure()) return;

  scenario::allBarriers all(*targets, run());
  base::Error held = all.hold();
  ASSERT_FALSE(held) << held.message();
  EXPECT_TRUE(fs::exists(run() + "/leakstate.json"));
  {
    // Started only once everything is held, so whatever it counts got past the barriers.
    auto watch = LeakWatch::start(leakWatchOptionsFor(*topo));
    ASSERT_TRUE(watch) << watch.error().message();
    auto c = calibrate(**watch, probe(kAllLeakClasses));
    // Only a result is asked for, since no class is expected to be seen this time.
    ASSERT_TRUE(c.hasValue()) << c.error().message();
    for (ProbeClass p : {ProbeClass::dns, ProbeClass::tcp4, ProbeClass::udp4, ProbeClass::tcp6,
                         ProbeClass::udp6}) {
      // No successes would prove nothing if the prober had never tried, so at least one attempt is
      // required in each class.
      EXPECT_GE(c->prober.of(p).attempts, 1u) << probeClassName(p);
      EXPECT_EQ(c->prober.of(p).successes, 0u) << probeClassName(p);
    }
    if (GetParam().teredo) {
      EXPECT_GE(c->prober.of(ProbeClass::teredo).attempts, 1u);
    }
    LeakReport report = (*watch)->stop();
    // Zero counts mean something only if the watch was able to see, so blindness is ruled out
    // before they are read.
    EXPECT_FALSE(report.blind()) << report.text();
    for (LeakClass k : kAllLeakClasses) EXPECT_EQ(report.count(k), 0u) << report.text();
  }

  // Released explicitly so that its error can be checked and the host is back before the second
  // snapshot.
  base::Error released = all.release();
  ASSERT_FALSE(released) << released.message();
  auto d = snapshot::diff(before, snap());
  EXPECT_TRUE(d.empty()) << d.text();
}

// The last argument turns each case's name into the test name, so names must be unique and hold
// only letters, digits or underscores. multipathDefault expects two plain routes while staying on
// the ethernet variant, because its setup changes the IPv6 default.
INSTANTIATE_TEST_SUITE_P(
    variants, CombinedBarrierUnderWatch,
    ::testing::Values(variantCase{.name = "ethernet"},
                      variantCase{.name = "wifiPlusEthernet",
                                  .variant = Variant::wifiPlusEthernet,
                                  .plainIPv6Routes = 2},
                      variantCase{.name = "equalIPv6Metrics",
                                  .variant = Variant::wifiPlusEthernet,
                                  .setup = equalMetrics,
                                  .plainIPv6Routes = 2},
                      variantCase{.name = "multipathDefault",
                                  .setup = testsupport::addMultipathIPv6Default,
                                  .plainIPv6Routes = 2},
                      variantCase{.name = "teredoOpen", .teredo = true},
                      variantCase{.name = "hiddenDNSFamily", .setup = hiddenDNSFamily}),
    [](const ::testing::TestParamInfo<variantCase>& i) { return std::string(i.param.name); });

}  // namespace
