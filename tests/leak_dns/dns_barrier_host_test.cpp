// The barrier on the simulated host's real state: applied to every adapter
// of a testbed client, verified, a lookup through the host's DNS client
// fails closed and the leak watch (calibrated first) sees no DNS leave the
// physical links; the restore puts the host back as the snapshot had it.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "host_fixture.h"
#include "testbed/leakwatch/leak_watch.h"
#include "vpn/client/cmd/tessaline/leak/dns_barrier_restore_windows.h"
#include "vpn/client/cmd/tessaline/leak/dns_barrier_windows.h"
#include "vpn/client/cmd/tessaline/leak/interface_dns_registry_windows.h"

namespace leakdnstest {
namespace {

using namespace tessaline;
class dnsBarrierOnHost : public hostTest, public ::testing::WithParamInterface<hostCase> {
 protected:
  hostCase config() const override { return GetParam(); }
};

TEST_P(dnsBarrierOnHost, FailsClosedAndRestoresTheHost) {
  auto before = snapshot();
  ASSERT_TRUE(before.ok()) << before.error().message();
  {
    // Without the barrier the watch sees the lookups leave, or it is blind.
    auto watch = tb::LeakWatch::start(tb::leakWatchOptionsFor(*topo_));
    ASSERT_TRUE(watch.ok()) << watch.error().message();
    auto c = tb::calibrate(**watch, lookupsOnly());
    ASSERT_TRUE(c.ok()) << c.error().message();
  }

  auto plan = planOtherDNSExceptWithServers({}, {}, {});
  ASSERT_TRUE(plan.ok()) << plan.error().message();
  ASSERT_EQ(plan->size(), topo_->adapters().size() + (GetParam().teredo ? 1 : 0));
  auto applied = applyDNSBarrierPlan(*plan);
  ASSERT_TRUE(applied.ok()) << applied.error().message();
  ASSERT_FALSE(verifyOtherDNSBarrier({}, *applied));
  auto exposed = otherDNSExposed({}, *applied);
  ASSERT_TRUE(exposed.ok()) << exposed.error().message();
  EXPECT_FALSE(*exposed);
  for (const auto& rec : *applied) {
    // Teredo has no IPv4 interface: only ::1 is written there.
    bool teredo = rec.luid == topo_->teredoLuid();
    EXPECT_EQ(rec.blockedServers,
              teredo ? std::vector{failClosedDNSEndpoints()[1]} : failClosedDNSEndpoints());
    EXPECT_TRUE(rec.automaticIPv4 && rec.automaticIPv6) << rec.luid.value();
    auto statics6 = interfaceDNSStaticServers(rec.luid, dnsFamilyIPv6);
    ASSERT_TRUE(statics6.ok()) << statics6.error().message();
    EXPECT_EQ(*statics6, std::vector{*base::ipAddress::parse("::1")});
  }
  if (GetParam().hideIPv6Dns) {
    EXPECT_TRUE(logged("DNS barrier postcondition verified through static registry"));
  }

  {
    auto watch = tb::LeakWatch::start(tb::leakWatchOptionsFor(*topo_));
    ASSERT_TRUE(watch.ok()) << watch.error().message();
    topo_->dns().setRecord("barred.test", tb::Topology::internetHostAddress());
    EXPECT_NE(lookUp("barred.test"), 0);
    EXPECT_NE(lookUp("internet.test"), 0);
    auto report = (*watch)->stop();
    EXPECT_FALSE(report.blind()) << report.text();
    EXPECT_EQ(report.count(tb::LeakClass::dns), 0u) << report.text();
    // The name only these lookups ask never reached the network's server.
    for (const auto& q : topo_->dns().queryLog()) EXPECT_NE(q.name, "barred.test") << q.source;
  }

  ASSERT_FALSE(restoreOtherDNSChecked(*applied));
  EXPECT_EQ(lookUp("internet.test"), 0) << "name resolution works again";
  auto after = snapshot();
  ASSERT_TRUE(after.ok()) << after.error().message();
  auto d = tb::snapshot::diff(*before, *after);
  EXPECT_TRUE(d.empty()) << d.text();
}

INSTANTIATE_TEST_SUITE_P(
    variants, dnsBarrierOnHost,
    ::testing::Values(hostCase{"ethernet", tb::Variant::ethernet, false},
                      hostCase{"wifiPlusEthernet", tb::Variant::wifiPlusEthernet, false},
                      hostCase{"hiddenIPv6Dns", tb::Variant::ethernet, true},
                      hostCase{"ethernetAndTeredo", tb::Variant::ethernet, false, true}),
    [](const ::testing::TestParamInfo<hostCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace leakdnstest
