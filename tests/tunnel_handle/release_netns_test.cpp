// The release proof on the simulated host: a tunnel adapter whose route the
// host puts back after every delete is never taken as released, so nothing
// physical comes back and the leak-state file stays; once the adapter is
// gone the next teardown finishes the job.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "client/wintun/embedded_wintun.h"
#include "client/wintun/wintun.h"
#include "tests/netconfig/netns_env.h"
#include "vpn/client/cmd/tessaline/netconfig/default_routes_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/tunnel_interface_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/tunnel_teardown_windows.h"

// Named, so that the using-directive below stays inside it when this file
// shares a unit with others (gtest's ::testing is not tessaline::testing).
namespace hostrelease {
namespace {

using namespace tessaline;

// What the host shows of the interface, read from its tables.
base::Result<scopedTransitionPolicyRemovalObservation> observeOnHost(interfaceLUID luid) {
  scopedTransitionPolicyRemovalObservation seen;
  auto row = ipHelper()->ifRow(luid);
  if (row.ok()) {
    seen.interfacePresent = true;
    seen.interfaceUp = row->OperStatus == win::IfOperStatusUp;
  } else {
    auto code = base::winErrorCode(row.error());
    if (!code || (*code != 2 && *code != 1168 && *code != 87)) return row.error();
  }
  auto routes = ipHelper()->forwardTable(familyIPv4);
  if (!routes.ok()) return routes.error();
  for (const auto& r : *routes) seen.ipv4Routes += interfaceLUID(r.InterfaceLuid) == luid;
  auto addrs = ipHelper()->unicastAddressTable(familyIPv4);
  if (!addrs.ok()) return addrs.error();
  for (const auto& a : *addrs) seen.ipv4Addresses += interfaceLUID(a.InterfaceLuid) == luid;
  return seen;
}

class ReleaseOnHost : public nctest::netnsTest {};

TEST_F(ReleaseOnHost, RouteThatReappearsKeepsEveryBarrierAndTheFile) {
  ASSERT_FALSE(wintun::configureEmbeddedWintun());
  auto adapter = wintun::CreateAdapter("Tunnel Test 9", "WireGuard", std::nullopt);
  ASSERT_TRUE(adapter.ok()) << adapter.error().message();
  const uint64_t luid = (*adapter)->LUID();
  // A session brings the link up, as the device's would.
  auto session = (*adapter)->StartSession(0x20000);
  ASSERT_TRUE(session.ok()) << session.error().message();
  base::Error configured = configureInterface(luid, *base::ipPrefix::parse("10.8.0.2/32"), {}, 1380,
                                              {*base::ipPrefix::parse("10.0.0.0/8")});
  ASSERT_FALSE(configured) << configured.message();
  ASSERT_FALSE(winsim::netfaults::reappearAfterDelete(luid, "10.0.0.0/8", "0.0.0.0"));
  // The kernel drops a link's routes with its last IPv4 address; the route
  // that keeps coming back is put back after that too.
  winsim::netfaults::WorldAction readd;
  readd.call = "DeleteUnicastIpAddressEntry";
  readd.afterCall = true;
  readd.change = winsim::netfaults::WorldChange::readdRoute;
  readd.luid = luid;
  readd.prefix = "10.0.0.0/8";
  ASSERT_FALSE(winsim::netfaults::worldActionAt(readd));

  // The kill switch in force: the physical default route is gone.
  auto physicalRoutes = getPhysicalDefaultRoutesV4Except(luid);
  ASSERT_TRUE(physicalRoutes.ok()) << physicalRoutes.error().message();
  ASSERT_EQ(physicalRoutes->size(), 1u);
  ASSERT_FALSE(applyIPv4DefaultRouteSnapshotExcept(*physicalRoutes, luid));

  const std::filesystem::path run = dir_ / "run";
  std::filesystem::create_directories(run);
  const std::filesystem::path file = run / "leakstate.json";
  std::ofstream(file) << "{}";

  // The real host and routes; the restores not yet landed succeed here, so
  // only the release proof stands between the tunnel and the physical network.
  tunnelTeardownOps ops = defaultTunnelTeardownOps();
  ops.release.observe = observeOnHost;
  ops.restore.restoreIPv6 = [](const defaultRouteV6&) { return base::Error(); };
  ops.restore.restoreOtherDNS = [](const std::vector<interfaceDNS>&) { return base::Error(); };
  ops.restore.clearLeakState = [](const std::string& dir) {
    std::error_code ec;
    std::filesystem::remove(std::filesystem::path(dir) / "leakstate.json", ec);
    return ec ? base::newError(ec.message()) : base::Error();
  };
  scopedTunnelTeardownOps inForce(ops);

  auto h = std::make_shared<tunnelHandle>();
  h->attemptID = "1-1";
  h->luid = luid;
  h->configuredByWorker = true;
  h->killSwitchOn = true;
  h->origGatewaysV4 = *physicalRoutes;
  h->origGateway = (*physicalRoutes)[0];
  h->dir = run.string();

  base::Error err = tearDown(h);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::is(err, errTunnelCleanupIncomplete)) << err.message();
  EXPECT_NE(err.message().find("ordinary VPN policy release"), std::string::npos) << err.message();
  auto afterFirst = getPhysicalDefaultRoutesV4Except(luid);
  ASSERT_TRUE(afterFirst.ok());
  EXPECT_TRUE(afterFirst->empty()) << "no physical route came back";
  EXPECT_TRUE(std::filesystem::exists(file));
  auto seen = observeOnHost(luid);
  ASSERT_TRUE(seen.ok());
  EXPECT_EQ(seen->ipv4Routes, 1) << err.message();
  EXPECT_TRUE(logged("reason=policy_release_unverified"));

  // The adapter goes; the next teardown proves the release and restores.
  ASSERT_FALSE(winsim::netfaults::clearAll());
  session->End();
  EXPECT_FALSE((*adapter)->Close());
  adapter->reset();
  err = tearDown(h);
  EXPECT_FALSE(err) << err.message();
  auto afterSecond = getPhysicalDefaultRoutesV4Except(luid);
  ASSERT_TRUE(afterSecond.ok());
  EXPECT_EQ(*afterSecond, *physicalRoutes);
  EXPECT_FALSE(std::filesystem::exists(file));
}

}  // namespace
}  // namespace hostrelease
