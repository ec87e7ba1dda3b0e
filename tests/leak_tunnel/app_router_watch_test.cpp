// The application router's leak protection on a real TUN: its first barrier
// (IPv6 and DNS), the IPv4 kill switch over it and the monitor hold every
// class inside while the router's adapter carries the IPv4 default, the
// adapter passes the policy integrity check, and the undo puts the host back.
#include <gtest/gtest.h>

#include "client/wintun/embedded_wintun.h"
#include "testbed/leak-scenario/dns_reservation.h"
#include "tests/leak_tunnel/native_tunnel.h"
#include "tests/leak_tunnel/tunnel_watch.h"
#include "vpn/client/cmd/tessaline/leak/application_kill_switch_windows.h"
#include "vpn/client/cmd/tessaline/leak/dns_barrier_reservation_windows.h"
#include "vpn/client/cmd/tessaline/leak/interface_dns_registry_windows.h"
#include "vpn/client/cmd/tessaline/leak/leakprotect_application_windows.h"
#include "vpn/client/cmd/tessaline/leak/native_leak_monitor_windows.h"
#include "vpn/client/cmd/tessaline/leak/native_policy_integrity_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/default_routes_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/leak_network_identity.h"
#include "vpn/client/cmd/tessaline/netconfig/netconfig_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/tunnel_interface_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/native/wintun_device_windows.h"

namespace leaktunnel {
namespace {

using namespace tessaline;

// Each member is set as soon as its resource exists and reset once the test has released it. A
// failed assertion returns from the test body early, so TearDown finds in these members whatever
// is still up, and after a full run it finds them null.
class AppRouterWatch : public tunnelWatchTest {
 protected:
  void TearDown() override {
    // Threads and sessions end before the namespaces go.
    if (monitor_) (void)monitor_->Stop();
    if (tun_) (void)tun_->close();
    if (reservation_) (void)reservation_->Close();
    tunnelWatchTest::TearDown();
  }

  nativeLeakMonitorPtr monitor_;
  std::shared_ptr<wintunDevice> tun_;
  closablePtr reservation_;
};

TEST_F(AppRouterWatch, FirstBarrierKillSwitchAndMonitorHoldEveryClass) {
  calibrateEveryClass();
  // A fatal assertion inside a helper ends only that helper, so the test has to check for it and
  // return by itself.
  if (HasFatalFailure()) return;
  const auto before = hostSnapshot();
  auto reservation = scenario::startDNSBarrierReservation(53);
  ASSERT_TRUE(reservation) << reservation.error().message();
  reservation_ = *reservation;

  // An Error tests true when it holds a failure, so success is ASSERT_FALSE here, while a Result
  // tests true when it holds a value.
  ASSERT_FALSE(wintun::configureEmbeddedWintun());
  auto tun = createWintunDevice({.name = "TessalineApps", .tunnelType = "Tessaline"});
  ASSERT_TRUE(tun) << tun.error().message();
  tun_ = *tun;
  const interfaceLUID luid = tun_->luid();
  auto guid = interfaceGUIDOfLUID(luid);
  ASSERT_TRUE(guid) << guid.error().message();
  // Kept as text because the adapter is closed before the final diff needs its key.
  const std::string adapterKey = guidText(*guid, false);
  // The /30 leaves two host addresses, .9 for the adapter and .10 for its DNS server. The
  // interface is set up from this same policy, so the later integrity check compares against
  // exactly what was configured.
  const nativeTunnelPolicyExpectation policy{
      luid, *base::ipPrefix::parse("10.255.255.9/30"), {*base::ipPrefix::parse("0.0.0.0/0")}};
  ASSERT_FALSE(configureInterface(luid, policy.Address, {*base::ipAddress::parse("10.255.255.10")},
                                  1400, policy.Routes));
  auto origV4 = getDefaultRouteExcept({luid});
  ASSERT_TRUE(origV4) << origV4.error().message();

  auto owned = enableApplicationLeakProtectionExceptWithDNSBarrier(
      {luid}, runFolder(), failClosedDNSEndpoints(), {true, "ipv4-only", "test"});
  ASSERT_TRUE(owned) << owned.error().message();
  ASSERT_TRUE(owned->ipv6Blocked);
  auto v4 = enableApplicationIPv4KillSwitchWriteAhead(
      runFolder(), *origV4, luid, owned->ipv6Snapshot, owned->ipv6Blocked, owned->dns);
  ASSERT_TRUE(v4) << v4.error().message();
  // One route is expected for each physical adapter.
  EXPECT_EQ(v4->size(), topo_->adapters().size());
  auto started = startApplicationNativeLeakMonitor(
      runFolder(), *origV4, true, *v4, luid, owned->ipv6Snapshot, owned->ipv6Blocked, owned->dns);
  ASSERT_FALSE(started.err) << started.err.message();
  monitor_ = started.monitor;

  EXPECT_FALSE(observeNativeTunnelPolicyIntegrity(policy));
  watchedRun r = watchProber("");
  expectNoLeak(r.report);
  // The test starts no device over the adapter, so a probe that enters it gets no reply and any
  // success must have left another way.
  for (tb::ProbeClass p : tb::kAllProbeClasses)
    EXPECT_EQ(r.prober.of(p).successes, 0u) << tb::probeClassName(p) << " got out";

  // The undo, from what the monitor hands back.
  auto stopped = monitor_->Stop();
  // Reset before the assertion, so that a failed stop is not repeated by TearDown.
  monitor_.reset();
  ASSERT_FALSE(stopped.err) << stopped.err.message();
  ASSERT_FALSE(deconfigureInterfaceChecked(luid));
  ASSERT_FALSE(tun_->close());
  tun_.reset();
  // The monitor must have stopped by now, since it deletes default routes that appear on physical
  // adapters. Its snapshot is used instead of v4 because it can take further routes while it runs.
  ASSERT_FALSE(restorePhysicalDefaultRoutesV4(stopped.snapshot.GatewaysV4));
  applicationLeakProtection held{stopped.snapshot.GatewayV6, stopped.snapshot.IPv6Blocked,
                                 stopped.snapshot.DNS, owned->ownsRecord};
  ASSERT_FALSE(rollbackApplicationLeakProtection(runFolder(), held));
  ASSERT_FALSE(reservation_->Close());
  reservation_.reset();
  auto d = tb::snapshot::diff(before, hostSnapshot());
  // A removed adapter's interface keys stay in the registry, as on Windows.
  std::erase_if(d.added,
                [&](const std::string& l) { return l.find(adapterKey) != std::string::npos; });
  // Only added lines were filtered, so anything missing from the host still fails here.
  EXPECT_TRUE(d.empty()) << d.text();
}

}  // namespace
}  // namespace leaktunnel
