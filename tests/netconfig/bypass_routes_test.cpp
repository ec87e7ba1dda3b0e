#include "vpn/client/cmd/tessaline/netconfig/bypass_routes_windows.h"

#include <gtest/gtest.h>

#include "fake_network.h"
#include "test_env.h"

namespace {

using namespace tessaline;
using nctest::fakeNetwork;
using nctest::ip;
using nctest::pfx;

class BypassRoutes : public nctest::netconfigTest {
 protected:
  fakeNetwork n;
  const defaultRoute phys{3, ip("192.168.1.1"), 0, "{net}"};
};

TEST_F(BypassRoutes, OnlyTheFirstCreateOwnsTheRoute) {
  scopedIPHelperOps scope(n.ops());
  auto first = routeAroundTunnel(ip("203.0.113.7"), phys);
  EXPECT_TRUE(first.owned);
  EXPECT_FALSE(first.err);
  auto second = routeAroundTunnel(ip("203.0.113.7"), phys);
  EXPECT_FALSE(second.owned);
  EXPECT_FALSE(second.err);
  EXPECT_TRUE(n.hasRoute(3, "203.0.113.7/32", "192.168.1.1"));

  n.fault = nctest::failNth("createForwardEntry", 1, base::winError(win::ERROR_ACCESS_DENIED));
  auto failed = routeAroundTunnel(ip("198.51.100.9"), phys);
  EXPECT_FALSE(failed.owned);
  ASSERT_TRUE(failed.err);
  EXPECT_EQ(failed.err.message(),
            "не удалось добавить маршрут-исключение до сервера: Access is denied.");
}

TEST_F(BypassRoutes, HostRouteRemovalIsProvenByReread) {
  scopedIPHelperOps scope(n.ops());
  ASSERT_TRUE(routeAroundTunnel(ip("203.0.113.7"), phys).owned);
  EXPECT_FALSE(removeRouteAroundTunnelChecked(ip("203.0.113.7"), phys));
  EXPECT_FALSE(n.hasRoute(3, "203.0.113.7/32", "192.168.1.1"));

  // Someone already removed it: the delete fails, the re-read shows it gone.
  EXPECT_FALSE(removeRouteAroundTunnelChecked(ip("203.0.113.7"), phys));
  EXPECT_TRUE(
      logged("owned endpoint route cleanup converged after delete error; interface_luid=3 "
             "prefix=203.0.113.7/32 error=Element not found."))
      << logText();

  // The delete fails and the route stays: the delete error comes back.
  ASSERT_TRUE(routeAroundTunnel(ip("203.0.113.8"), phys).owned);
  n.fault = nctest::failNth("deleteForwardEntry", 1, base::winError(win::ERROR_ACCESS_DENIED));
  auto err = removeRouteAroundTunnelChecked(ip("203.0.113.8"), phys);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::is(err, base::winError(win::ERROR_ACCESS_DENIED)));

  // The re-read fails as well.
  n.fault = [](const std::string& op) -> base::Error {
    if (op == "deleteForwardEntry") return base::winError(win::ERROR_ACCESS_DENIED);
    if (op == "forwardTable") return base::winError(win::ERROR_NOT_SUPPORTED);
    return {};
  };
  err = removeRouteAroundTunnelChecked(ip("203.0.113.8"), phys);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("recheck owned route 203.0.113.8/32 on interface 3: "),
            std::string::npos);
}

TEST_F(BypassRoutes, ADeleteThatDoesNotStickIsNoRemoval) {
  scopedIPHelperOps scope(n.ops());
  ASSERT_TRUE(routeAroundTunnel(ip("203.0.113.7"), phys).owned);
  auto owned =
      routePrefixesAroundTunnel({pfx("10.1.0.0/16"), pfx("10.2.0.0/16")}, ip("203.0.113.7"), phys);
  ASSERT_TRUE(owned.ok()) << owned.error().message();
  // The delete reports success, but the route is back at once.
  n.afterRouteDelete = [this](const win::MIB_IPFORWARD_ROW2& row) { n.routes.push_back(row); };

  auto err = removeRouteAroundTunnelChecked(ip("203.0.113.7"), phys);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(),
            "owned route 203.0.113.7/32 on interface 3 is still present after delete");
  err = removePrefixesAroundTunnelChecked(*owned, phys);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(),
            "маршрут 10.1.0.0/16: owned route 10.1.0.0/16 on interface 3 is still present after "
            "delete\nмаршрут 10.2.0.0/16: owned route 10.2.0.0/16 on interface 3 is still present "
            "after delete");

  // A successful delete whose re-read fails is not proven either.
  n.afterRouteDelete = nullptr;
  n.fault = nctest::failNth("forwardTable", 1, base::winError(win::ERROR_NOT_SUPPORTED));
  err = removeRouteAroundTunnelChecked(ip("203.0.113.7"), phys);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("recheck owned route 203.0.113.7/32 on interface 3: ", 0), 0u)
      << err.message();
  EXPECT_FALSE(n.hasRoute(3, "203.0.113.7/32", "192.168.1.1"));
  EXPECT_FALSE(removePrefixesAroundTunnelChecked(*owned, phys));
  EXPECT_EQ(n.routesOn(3), 0);
}

TEST_F(BypassRoutes, PrefixListIsMaskedFilteredAndDeduplicated) {
  n.addRoute(3, "198.51.100.0/24", "192.168.1.1", 0);  // the user's own route
  scopedIPHelperOps scope(n.ops());
  auto owned = routePrefixesAroundTunnel(
      {pfx("203.0.113.7/24"), pfx("203.0.113.0/24"), pfx("2001:db8::/32"), base::ipPrefix(),
       pfx("192.0.2.5/30"), pfx("198.51.100.0/24"), pfx("10.9.9.9/32")},
      ip("192.0.2.4"), phys);
  ASSERT_TRUE(owned.ok()) << owned.error().message();
  // 192.0.2.5/30 masks to the node address and is skipped; the user's route is not ours.
  EXPECT_EQ(*owned, (std::vector<base::ipPrefix>{pfx("203.0.113.0/24"), pfx("10.9.9.9/32")}));
  EXPECT_FALSE(n.hasRoute(3, "192.0.2.4/30", "192.168.1.1"));

  EXPECT_FALSE(removePrefixesAroundTunnelChecked(*owned, phys));
  EXPECT_FALSE(n.hasRoute(3, "203.0.113.0/24", "192.168.1.1"));
  EXPECT_TRUE(n.hasRoute(3, "198.51.100.0/24", "192.168.1.1"));
}

TEST_F(BypassRoutes, FailedAddRemovesWhatWasOwned) {
  scopedIPHelperOps scope(n.ops());
  const std::vector<base::ipPrefix> five = {pfx("10.1.0.0/16"), pfx("10.2.0.0/16"),
                                            pfx("10.3.0.0/16"), pfx("10.4.0.0/16"),
                                            pfx("10.5.0.0/16")};
  n.fault = nctest::failNth("createForwardEntry", 3, base::winError(win::ERROR_ACCESS_DENIED));
  auto r = routePrefixesAroundTunnel(five, ip("203.0.113.7"), phys);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "не удалось добавить маршрут-исключение 10.3.0.0/16: Access is denied.");
  EXPECT_FALSE(base::is(r.error(), errTunnelCleanupIncomplete));
  EXPECT_EQ(n.routesOn(3), 0);

  // The removal of the owned ones fails as well: incomplete clean-up.
  n.fault = [count = std::make_shared<int>(0)](const std::string& op) -> base::Error {
    if (op == "createForwardEntry" && ++*count == 3)
      return base::winError(win::ERROR_ACCESS_DENIED);
    if (op == "deleteForwardEntry") return base::winError(win::ERROR_ACCESS_DENIED);
    return {};
  };
  r = routePrefixesAroundTunnel(five, ip("203.0.113.7"), phys);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::is(r.error(), errTunnelCleanupIncomplete));
  EXPECT_NE(r.error().message().find("маршрут 10.1.0.0/16: Access is denied."), std::string::npos)
      << r.error().message();
}

}  // namespace
