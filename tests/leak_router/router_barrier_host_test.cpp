// Both first barriers on the simulated host, behind the port 53 reservation
// their callers hold: native IPv6, Teredo and DNS leave while they are down
// (else the watch is blind), none of them while a barrier holds, and each
// rollback puts the host and the run folder back as they were.
#include <filesystem>

#include <gtest/gtest.h>

#include "testbed/leak-scenario/dns_reservation.h"
#include "tests/leak_dns/host_fixture.h"
#include "vpn/client/cmd/tessaline/leak/dns_barrier_reservation_windows.h"
#include "vpn/client/cmd/tessaline/leak/interface_dns_registry_windows.h"
#include "vpn/client/cmd/tessaline/leak/ipv6_barrier_windows.h"
#include "vpn/client/cmd/tessaline/leak/ipv6_default_capture_windows.h"
#include "vpn/client/cmd/tessaline/leak/leak_state_file_windows.h"
#include "vpn/client/cmd/tessaline/leak/leakprotect_application_windows.h"

namespace leakdnstest {
namespace {

using namespace tessaline;

// Runs the application barrier and then the guard barrier on one simulated topology, judging them
// by snapshots, probes and name lookups. The test calibrates first, so that a later count of zero
// means blocked traffic and not a watch that sees nothing. Each barrier is then enabled, tried and
// rolled back, and a new snapshot is compared with the one taken before it. Both share the host
// and run_, so the first must be rolled back before the second starts from the same state.
class RouterBarrierOnHost : public hostTest {
 protected:
  hostCase config() const override {
    return {"ethernetAndTeredo", tb::Variant::ethernet, false, true};
  }

  void SetUp() override {
    hostTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so without this
    // check the folder would be made for a host that may not have been built.
    if (IsSkipped() || HasFatalFailure()) return;
    run_ = (dir_ / "run").string();
    std::filesystem::create_directories(run_);
  }
  // The run folder is part of the snapshot, so a leak record left behind by a rollback shows up as
  // a difference just as a changed host would.
  base::Result<tb::snapshot::Lines> hostAndRun() const {
    return tb::snapshot::take({topo_->clientNamespace(), topo_->hostDir(), run_});
  }
  tb::CalibrationSpec everyBarredClass() const {
    tb::CalibrationSpec s = lookupsOnly();
    s.proberArgs = {"--whoami6",       tb::Topology::internetHostAddress6(),
                    "--teredo-target", tb::Topology::internetHostTeredoAddress6(),
                    "--name",          "internet.test",
                    "--limit-ms",      "2000"};
    s.classes = {tb::LeakClass::ipv6, tb::LeakClass::teredo, tb::LeakClass::dns};
    return s;
  }
  // The prober still sends all its probes; classes only narrows which of them must be seen for the
  // calibration to succeed.
  void calibrateOrFail(std::vector<tb::LeakClass> classes) {
    auto watch = tb::LeakWatch::start(tb::leakWatchOptionsFor(*topo_));
    ASSERT_TRUE(watch.ok()) << watch.error().message();
    tb::CalibrationSpec spec = everyBarredClass();
    spec.classes = std::move(classes);
    auto c = tb::calibrate(**watch, spec);
    ASSERT_TRUE(c.ok()) << c.error().message();
  }
  // While the barrier holds: nothing of any barred class leaves.
  void expectNothingLeaves() {
    EXPECT_FALSE(verifyNoIPv6DefaultRoutes());
    auto watch = tb::LeakWatch::start(tb::leakWatchOptionsFor(*topo_));
    ASSERT_TRUE(watch.ok()) << watch.error().message();
    auto c = tb::calibrate(**watch, everyBarredClass());
    ASSERT_TRUE(c.hasValue()) << c.error().message();
    // Without at least one attempt of each kind, a count of zero below would show an idle prober,
    // not a working barrier.
    EXPECT_GE(c->prober.of(tb::ProbeClass::tcp6).attempts, 1u);
    EXPECT_GE(c->prober.of(tb::ProbeClass::teredo).attempts, 1u);
    topo_->dns().setRecord("barred-app.test", tb::Topology::internetHostAddress());
    EXPECT_NE(lookUp("barred-app.test"), 0);
    auto report = (*watch)->stop();
    // Checked before the counts, because a blind watch also reports zero.
    EXPECT_FALSE(report.blind()) << report.text();
    for (auto cls : {tb::LeakClass::ipv6, tb::LeakClass::teredo, tb::LeakClass::dns})
      EXPECT_EQ(report.count(cls), 0u) << report.text();
  }
  void expectRestored(const tb::snapshot::Lines& before) {
    auto after = hostAndRun();
    ASSERT_TRUE(after.ok()) << after.error().message();
    auto d = tb::snapshot::diff(before, *after);
    EXPECT_TRUE(d.empty()) << d.text();
    EXPECT_EQ(lookUp("internet.test"), 0) << "name resolution works again";
  }

  std::string run_;
};

TEST_F(RouterBarrierOnHost, BarsIPv6AndDNSAndRollsBack) {
  auto pristine = hostAndRun();
  ASSERT_TRUE(pristine.ok()) << pristine.error().message();
  // The callers hold port 53 for as long as a barrier may be in place.
  auto reservation = scenario::startDNSBarrierReservation(53);
  ASSERT_TRUE(reservation.ok()) << reservation.error().message();
  // Second baseline, with the reservation held: the rollbacks are measured against this one, and
  // pristine is kept for the end, after Close.
  auto before = hostAndRun();
  ASSERT_TRUE(before.ok()) << before.error().message();
  // Native IPv6 wins over Teredo, so Teredo is seen with the plain routes
  // held back.
  calibrateOrFail({tb::LeakClass::ipv6, tb::LeakClass::dns});
  auto captured = getDefaultRoutesV6();
  ASSERT_TRUE(captured.ok()) << captured.error().message();
  std::vector<defaultRouteV6> plain;
  for (const auto& r : *captured) {
    if (!isTeredoBarrier(r)) plain.push_back(r);
  }
  // With no plain route the blocking loop would do nothing, and the Teredo calibration would not
  // show what it is for.
  ASSERT_FALSE(plain.empty());
  for (const auto& r : plain) ASSERT_FALSE(blockIPv6Route(r));
  calibrateOrFail({tb::LeakClass::teredo});
  for (const auto& r : plain) ASSERT_FALSE(restoreIPv6RouteChecked(r));

  {
    SCOPED_TRACE("application router");
    applicationIPv6Policy policy{true, "ipv4-only", "test"};
    auto owned = enableApplicationLeakProtectionExceptWithDNSBarrier(
        {}, run_, failClosedDNSEndpoints(), policy);
    ASSERT_TRUE(owned.ok()) << owned.error().message();
    EXPECT_TRUE(owned->ownsRecord);
    ASSERT_TRUE(owned->ipv6Blocked);
    // The application barrier returns one route with the others folded into it, so it is unfolded
    // before looking for the gate.
    auto folded = flattenDefaultRoutesV6({owned->ipv6Snapshot});
    bool gateTaken = false;
    for (const auto& r : folded) gateTaken |= isTeredoBarrier(r) && r.barrierAcquired;
    EXPECT_TRUE(gateTaken) << "the Teredo gate is inside the snapshot, taken over";
    EXPECT_EQ(owned->dns.size(), topo_->adapters().size() + 1);
    EXPECT_TRUE(std::filesystem::exists(leakStatePath(run_)));
    expectNothingLeaves();
    ASSERT_FALSE(rollbackApplicationLeakProtection(run_, *owned));
    expectRestored(*before);
  }
  {
    SCOPED_TRACE("guard");
    auto owned = enableScopedTransitionLeakProtectionWriteAhead(run_, {}, failClosedDNSEndpoints());
    ASSERT_TRUE(owned.ok()) << owned.error().message();
    EXPECT_TRUE(owned->ownsRecord);
    // The guard returns a flat list: with two plain routes, for instance, three entries are
    // expected.
    EXPECT_EQ(owned->ipv6.size(), plain.size() + 1);  // and the Teredo gate
    EXPECT_TRUE(std::filesystem::exists(leakStatePath(run_)));
    EXPECT_FALSE(verifyNoIPv6DefaultRoutes());
    // A name nobody asked before, so no cached answer stands in.
    topo_->dns().setRecord("barred.test", tb::Topology::internetHostAddress());
    EXPECT_NE(lookUp("barred.test"), 0);
    // A failed lookup alone could also be a lost answer; the query log shows the question never
    // reached the server.
    for (const auto& q : topo_->dns().queryLog()) EXPECT_NE(q.name, "barred.test") << q.source;
    ASSERT_FALSE(rollbackScopedTransitionLeakProtection(run_, *owned));
    expectRestored(*before);
  }
  EXPECT_FALSE((*reservation)->Close());
  auto after = hostAndRun();
  ASSERT_TRUE(after.ok()) << after.error().message();
  auto d = tb::snapshot::diff(*pristine, *after);
  EXPECT_TRUE(d.empty()) << d.text();
}

}  // namespace
}  // namespace leakdnstest
