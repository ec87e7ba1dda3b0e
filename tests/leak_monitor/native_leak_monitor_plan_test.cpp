// The monitor started from a native plan: a failed start leaves the plan
// holding everything the monitor took, so the plan's rollback restores it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_world.h"
#include "vpn/client/cmd/tessaline/leak/native_leak_monitor_plan_windows.h"

namespace {

using namespace leakmontest;
using ::testing::HasSubstr;

TEST(MonitorForPlan, AFailedStartWritesItsOwnershipIntoThePlan) {
  fakeWorld world;
  // The first run widens by one route and one adapter, then never verifies.
  world.exposedV4 = {v4Route(11, "10.0.0.1", "{net-b}")};
  world.dnsPlan = {dnsRecord(21)};
  // Each verification fails, so the start uses up its attempts after the widening has already been
  // made, and the plan must then hold that widening.
  world.verifyIPv4Err = base::newError("a route keeps coming back");
  nativeLeakProtectionPlan plan;
  plan.dir = "run";
  plan.origV4 = v4Route(10, "192.168.1.1");
  plan.blockV4 = true;
  plan.gatewaysV4 = {v4Route(10, "192.168.1.1")};
  plan.gatewaysV6 = {v6Route(12, "fe80::1")};
  plan.dns = {dnsRecord(20)};
  auto pfx = [](const char* t) { return *base::ipPrefix::parse(t); };

  auto started = startNativeLeakMonitorForPlanWith(&plan, 99, true, true, pfx("10.64.0.2/32"),
                                                   {pfx("0.0.0.0/0")}, world.ops());
  ASSERT_FALSE(started);
  EXPECT_THAT(started.error().message(), HasSubstr("kept changing after 8 attempts"));
  // The plan came with the gateway on adapter 10, and the run added the exposed one on adapter 11,
  // so a rollback has two routes to put back.
  EXPECT_EQ(plan.gatewaysV4.size(), 2u);
  EXPECT_EQ(plan.gatewaysV6.size(), 1u);
  // No IPv6 route was exposed, so the gateway the plan came with is both what it owns and what its
  // rollback restores.
  EXPECT_EQ(plan.rollbackGatewaysV6, plan.gatewaysV6);
  ASSERT_EQ(plan.dns.size(), 2u);
  // The plan's own adapter 20 stays first, and adapter 21, taken from the world's DNS plan, is
  // appended after it.
  EXPECT_EQ(plan.dns[1].luid, 21u);
  EXPECT_TRUE(plan.ownsRecord);
  EXPECT_EQ(world.count("unregister"), 2);
}

TEST(MonitorForPlan, NoPlanNoMonitor) {
  fakeWorld world;
  // The missing plan is refused before the monitor touches the machine, which is why not even a
  // record write or a registration shows among the calls.
  auto started = startNativeLeakMonitorForPlanWith(nullptr, 99, true, true, {}, {}, world.ops());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "native leak protection plan is nil");
  EXPECT_TRUE(world.calls().empty());
}

TEST(MonitorForPlan, ARunningMonitorStartsFromThePlansOwnership) {
  fakeWorld world;
  nativeLeakProtectionPlan plan;
  plan.origV4 = v4Route(10, "192.168.1.1");
  plan.blockV4 = true;
  plan.gatewaysV4 = {v4Route(10, "192.168.1.1"), v4Route(11, "10.0.0.1", "{net-b}")};
  auto pfx = [](const char* t) { return *base::ipPrefix::parse(t); };
  auto started = startNativeLeakMonitorForPlanWith(&plan, 99, false, false, pfx("10.64.0.2/32"),
                                                   {pfx("0.0.0.0/0")}, world.ops());
  ASSERT_TRUE(started) << started.error().message();
  auto file = world.file();
  ASSERT_TRUE(file);
  // Nothing is exposed in this world, so both gateways in the record come from the plan and not
  // from a widening.
  EXPECT_EQ(file->gatewaysV4.size(), 2u);
  auto stopped = (*started)->Stop();
  // Stop hands back the same list in the same order, so the caller can restore from the snapshot
  // as it would from the plan.
  EXPECT_EQ(stopped.snapshot.GatewaysV4, plan.gatewaysV4);
}

}  // namespace
