#include "vpn/client/cmd/tessaline/netconfig/default_routes_windows.h"

#include <gtest/gtest.h>

#include "fake_network.h"
#include "test_env.h"
#include "vpn/client/cmd/tessaline/netconfig/leak_network_identity.h"
#include "vpn/client/cmd/tessaline/tunnel/device_config_windows.h"

namespace {

using namespace tessaline;
using nctest::fakeNetwork;
using nctest::ifSpec;
using nctest::ip;

std::string net(uint32_t n) {
  return normalizedNetworkGUID(nctest::guidN(n));
}

ifSpec hw(uint32_t metric, uint32_t network = 1) {
  ifSpec s;
  s.metric = metric;
  s.network = network;
  return s;
}

class DefaultRoutes : public nctest::netconfigTest {};

TEST_F(DefaultRoutes, SelectionAndCaptureOverOneTable) {
  struct tc {
    const char* name;
    std::function<void(fakeNetwork&)> build;
    // selection: luid and next hop, or the error text part
    uint64_t wantLUID;
    const char* wantNextHop;
    const char* wantSelectErr;
    // capture: next hops in order, or the error text part
    std::vector<std::string> wantCapture;
    const char* wantCaptureErr;
  };
  const tc cases[] = {
      {"tie goes to the earlier row",
       [](fakeNetwork& n) {
         n.addInterface(20, hw(10));
         n.addInterface(10, hw(10));
         n.addRoute(20, "0.0.0.0/0", "192.168.2.1", 5);
         n.addRoute(10, "0.0.0.0/0", "192.168.1.1", 5);
       },
       20,
       "192.168.2.1",
       nullptr,
       {"192.168.1.1", "192.168.2.1"},
       nullptr},
      {"effective metric decides",
       [](fakeNetwork& n) {
         n.addInterface(1, hw(20));
         n.addInterface(2, hw(25));
         n.addRoute(1, "0.0.0.0/0", "10.0.1.1", 10);  // 30
         n.addRoute(2, "0.0.0.0/0", "10.0.2.1", 0);   // 25
         n.addRoute(2, "10.0.0.0/8", "10.0.2.1", 0);  // not a default route
       },
       2,
       "10.0.2.1",
       nullptr,
       {"10.0.2.1", "10.0.1.1"},
       nullptr},
      {"untrusted default route fails both",
       [](fakeNetwork& n) {
         n.addInterface(1, hw(0));
         ifSpec v;
         v.hardware = false;
         v.type = win::IF_TYPE_PROP_VIRTUAL;
         v.metric = 50;
         n.addInterface(2, v);
         n.addRoute(1, "0.0.0.0/0", "10.0.1.1", 0);
         n.addRoute(2, "0.0.0.0/0", "10.0.2.1", 0);
       },
       0,
       nullptr,
       "unverified upstream interface 2",
       {},
       "unverified upstream interface 2"},
      {"disconnected and unreadable interfaces are ignored",
       [](fakeNetwork& n) {
         n.addInterface(1, hw(5));
         ifSpec down = hw(0);
         down.connected = false;
         n.addInterface(2, down);
         ifSpec unreadable = hw(0);
         unreadable.ipInterfaceReadable = false;
         n.addInterface(3, unreadable);
         n.addRoute(2, "0.0.0.0/0", "10.0.2.1", 0);
         n.addRoute(3, "0.0.0.0/0", "10.0.3.1", 0);
         n.addRoute(1, "0.0.0.0/0", "10.0.1.1", 0);
         n.addRoute(1, "0.0.0.0/0", "10.0.1.9", 0, /*loopback=*/true);
       },
       1,
       "10.0.1.1",
       nullptr,
       {"10.0.1.1"},
       nullptr},
      {"on-link default route has no gateway",
       [](fakeNetwork& n) {
         n.addInterface(1, hw(0));
         n.addRoute(1, "0.0.0.0/0", "0.0.0.0", 0);
       },
       0,
       nullptr,
       "has no restorable gateway (next_hop=0.0.0.0); refusing to select",
       {},
       "has no restorable gateway (next_hop=0.0.0.0); refusing an unsafe Kill Switch mutation"},
      {"no network identity",
       [](fakeNetwork& n) {
         n.addInterface(1, hw(0, /*network=*/0));
         n.addRoute(1, "0.0.0.0/0", "10.0.1.1", 0);
       },
       0,
       nullptr,
       "unable to safely identify the IPv4 default-route network on interface 1",
       {},
       "не удалось безопасно идентифицировать сеть IPv4-интерфейса 1"},
      {"no default route",
       [](fakeNetwork& n) {
         n.addInterface(1, hw(0));
         n.addRoute(1, "192.168.1.0/24", "0.0.0.0", 0);
       },
       0,
       nullptr,
       "шлюз по умолчанию не найден — нет подключения к сети?",
       {},
       nullptr},
      {"mapped next hop is unmapped",
       [](fakeNetwork& n) {
         n.addInterface(1, hw(0));
         auto row = routeRow(1, nctest::pfx("0.0.0.0/0"), ip("::ffff:10.0.1.1"), 0);
         n.routes.push_back(row);
       },
       1,
       "10.0.1.1",
       nullptr,
       {"10.0.1.1"},
       nullptr},
  };
  for (const auto& c : cases) {
    fakeNetwork n;
    c.build(n);
    scopedIPHelperOps scope(n.ops());
    auto sel = getDefaultRoute();
    if (c.wantSelectErr) {
      ASSERT_FALSE(sel.ok()) << c.name;
      EXPECT_NE(sel.error().message().find(c.wantSelectErr), std::string::npos)
          << c.name << ": " << sel.error().message();
    } else {
      ASSERT_TRUE(sel.ok()) << c.name << ": " << sel.error().message();
      EXPECT_EQ(sel->luid, c.wantLUID) << c.name;
      EXPECT_EQ(sel->nextHop.String(), c.wantNextHop) << c.name;
      EXPECT_EQ(sel->networkGUID, net(1)) << c.name;
    }
    auto cap = getPhysicalDefaultRoutesV4Except(0);
    if (c.wantCaptureErr) {
      ASSERT_FALSE(cap.ok()) << c.name;
      EXPECT_NE(cap.error().message().find(c.wantCaptureErr), std::string::npos)
          << c.name << ": " << cap.error().message();
    } else {
      ASSERT_TRUE(cap.ok()) << c.name << ": " << cap.error().message();
      std::vector<std::string> hops;
      for (const auto& r : *cap) hops.push_back(r.nextHop.String());
      EXPECT_EQ(hops, c.wantCapture) << c.name;
    }
  }
}

TEST_F(DefaultRoutes, ManagedPolicyRoutesAreOnlyLogged) {
  fakeNetwork n;
  n.addInterface(1, hw(50));
  ifSpec apps;
  apps.hardware = false;
  apps.type = win::IF_TYPE_PROP_VIRTUAL;
  n.addInterface(9, apps);
  n.addRoute(9, "0.0.0.0/0", "10.255.255.10", 0);
  n.addRoute(1, "0.0.0.0/0", "10.0.1.1", 0);
  scopedIPHelperOps scope(n.ops());
  auto sel = getDefaultRouteExcept({9});
  ASSERT_TRUE(sel.ok()) << sel.error().message();
  EXPECT_EQ(sel->luid, 1u);
  EXPECT_TRUE(
      logged("IPv4 default route excluded from upstream selection; interface_luid=9 "
             "next_hop=10.255.255.10 reason=exact-managed-policy-luid "
             "ownership=managed_policy"));
  EXPECT_TRUE(
      logged("default IPv4 route selected; interface_luid=1 next_hop=10.0.1.1 "
             "route_metric=0 effective_metric=50 upstream_identity=hardware-interface"));
  auto cap = getPhysicalDefaultRoutesV4Except(9);
  ASSERT_TRUE(cap.ok()) << cap.error().message();
  ASSERT_EQ(cap->size(), 1u);
  EXPECT_EQ((*cap)[0].luid, 1u);
  EXPECT_FALSE(getDefaultRoute().ok());  // without the exception the adapter is untrusted
}

TEST(DefaultRouteMerge, AnInterfacesRoutesGiveWayOnlyToAnotherNetwork) {
  const defaultRoute a1{1, ip("10.0.1.1"), 5, "{aa}"};
  const defaultRoute a2{1, ip("10.0.1.2"), 5, "{aa}"};
  const defaultRoute b1{2, ip("10.0.2.1"), 5, "{bb}"};
  const defaultRoute a1Metric{1, ip("10.0.1.1"), 7, "{AA}"};
  const defaultRoute a3{1, ip("10.0.1.3"), 5, "{aa}"};
  const defaultRoute invalid{3, base::ipAddress(), 0, "{cc}"};
  const defaultRoute moved{1, ip("10.9.0.1"), 5, "{zz}"};
  const defaultRoute anon{1, ip("10.0.1.9"), 5, ""};
  struct tc {
    const char* name;
    std::vector<defaultRoute> stored, fresh, want;
  };
  const tc cases[] = {
      {"stored route survives while its interface matches",
       {a1, a2, b1},
       {a1Metric},
       {a1Metric, a2, b1}},
      {"another gateway on the same network joins them", {a1, a2, b1}, {a3}, {a1, a2, a3, b1}},
      {"another network drops every stored route of its interface",
       {a1, a2, b1},
       {moved},
       {moved, b1}},
      {"a gateway without a network proves no other one", {a1, b1}, {anon}, {a1, anon, b1}},
      {"a stored route without a network stays beside a proven one",
       {anon, b1},
       {a3},
       {a3, anon, b1}},
      {"dedupe and sort one list", {}, {b1, a2, a1, a2, invalid}, {a1, a2, b1}},
      {"invalid entries are ignored", {invalid, b1}, {invalid}, {b1}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(mergePhysicalDefaultRoutesV4(c.stored, c.fresh), c.want) << c.name;
  EXPECT_TRUE(sameDefaultRouteIdentity(defaultRoute{1, ip("::ffff:10.0.1.1"), 0, "{AA}"}, a1));
  EXPECT_FALSE(sameDefaultRouteIdentity(a1, a2));
}

class KillSwitch : public nctest::netconfigTest {
 protected:
  void SetUp() override {
    netconfigTest::SetUp();
    n.addInterface(1, hw(10));
    n.addInterface(2, hw(20, 2));
    n.addRoute(1, "0.0.0.0/0", "10.0.1.1", 0);
    n.addRoute(2, "0.0.0.0/0", "10.0.2.1", 3);
  }
  std::vector<defaultRoute> capture() {
    auto cap = getPhysicalDefaultRoutesV4Except(0);
    EXPECT_TRUE(cap.ok()) << cap.error().message();
    return cap.ok() ? *cap : std::vector<defaultRoute>{};
  }
  fakeNetwork n;
};

TEST_F(KillSwitch, RemovesEveryPhysicalDefaultAndRestoresThem) {
  scopedIPHelperOps scope(n.ops());
  auto snapshot = capture();
  ASSERT_EQ(snapshot.size(), 2u);
  ASSERT_FALSE(applyIPv4DefaultRouteSnapshotExcept(snapshot, 0));
  EXPECT_FALSE(n.hasRoute(1, "0.0.0.0/0", "10.0.1.1"));
  EXPECT_FALSE(n.hasRoute(2, "0.0.0.0/0", "10.0.2.1"));
  ASSERT_FALSE(restorePhysicalDefaultRoutesV4(snapshot));
  EXPECT_EQ(capture(), snapshot);  // same routes with their own metrics
  // Restoring again is harmless: an existing route counts as restored.
  EXPECT_FALSE(restorePhysicalDefaultRoutesV4(snapshot));
}

TEST_F(KillSwitch, PostconditionFailsWhenWindowsAddsADefaultRoute) {
  n.afterRouteDelete = [this](const win::MIB_IPFORWARD_ROW2& row) {
    if (row.InterfaceLuid.Value == 2) n.addRoute(1, "0.0.0.0/0", "10.0.1.254", 0);
  };
  scopedIPHelperOps scope(n.ops());
  auto snapshot = capture();
  auto err = applyIPv4DefaultRouteSnapshotExcept(snapshot, 0);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(),
            "IPv4 Kill Switch не применён: осталось физических маршрутов по умолчанию: 1");
  EXPECT_FALSE(base::is(err, errTunnelCleanupIncomplete));
  EXPECT_TRUE(n.hasRoute(1, "0.0.0.0/0", "10.0.1.1"));  // both put back
  EXPECT_TRUE(n.hasRoute(2, "0.0.0.0/0", "10.0.2.1"));
}

// For a watcher that looks again after its delete, a default another
// program adds meanwhile is left to that look: the snapshot's routes stay
// deleted and none is put back. One of the snapshot still there after its
// delete fails the barrier as for the kill switch.
TEST_F(KillSwitch, ANewcomerIsLeftToTheNextLookWithoutPuttingTheSnapshotBack) {
  struct tc {
    const char* name;
    const char* added;  // by another program during the delete of LUID 2
    bool ok;
  };
  const tc cases[] = {
      {"a newcomer on the user's network", "10.0.1.254", true},
      {"a route of the snapshot again", "10.0.1.1", false},
  };
  scopedIPHelperOps scope(n.ops());
  const auto snapshot = capture();
  ASSERT_EQ(snapshot.size(), 2u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    n.afterRouteDelete = [this, hop = c.added](const win::MIB_IPFORWARD_ROW2& row) {
      if (row.InterfaceLuid.Value == 2) n.addRoute(1, "0.0.0.0/0", hop, 0);
    };
    auto deleted = deleteIPv4DefaultRouteSnapshotLeavingNewcomers(snapshot, 0);
    EXPECT_EQ(deleted.ok(), c.ok) << (deleted.ok() ? "" : deleted.error().message());
    if (c.ok) {
      EXPECT_EQ(*deleted, snapshot);
      EXPECT_FALSE(n.hasRoute(2, "0.0.0.0/0", "10.0.2.1")) << "the deleted route was put back";
      EXPECT_TRUE(n.hasRoute(1, "0.0.0.0/0", c.added)) << "the newcomer is the next look's";
    } else {
      EXPECT_EQ(deleted.error().message(),
                "IPv4 Kill Switch не применён: осталось физических маршрутов по умолчанию: 1");
      EXPECT_TRUE(n.hasRoute(2, "0.0.0.0/0", "10.0.2.1")) << "rolled back";
    }
    n.afterRouteDelete = nullptr;
    if (n.hasRoute(1, "0.0.0.0/0", "10.0.1.254"))
      n.routes.erase(n.routes.begin() + n.findRoute(1, nctest::pfx("0.0.0.0/0"), ip("10.0.1.254")));
    ASSERT_FALSE(restorePhysicalDefaultRoutesV4(snapshot));
    ASSERT_EQ(capture(), snapshot);
  }
}

TEST_F(KillSwitch, FailedDeleteRollsBackAndFailedRollbackIsIncompleteCleanup) {
  scopedIPHelperOps scope(n.ops());
  auto snapshot = capture();
  n.fault = nctest::failNth("deleteForwardEntry", 2, base::winError(win::ERROR_ACCESS_DENIED));
  auto err = applyIPv4DefaultRouteSnapshotExcept(snapshot, 0);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::is(err, base::winError(win::ERROR_ACCESS_DENIED)));
  EXPECT_NE(err.message().find("не удалось заблокировать IPv4-маршрут интерфейса 2"),
            std::string::npos);
  EXPECT_FALSE(base::is(err, errTunnelCleanupIncomplete));
  EXPECT_TRUE(n.hasRoute(1, "0.0.0.0/0", "10.0.1.1"));

  // Now the put-back fails too.
  int deletes = 0;
  n.fault = [&deletes](const std::string& op) -> base::Error {
    if (op == "deleteForwardEntry" && ++deletes == 2)
      return base::winError(win::ERROR_ACCESS_DENIED);
    if (op == "createForwardEntry") return base::winError(win::ERROR_ACCESS_DENIED);
    return {};
  };
  err = applyIPv4DefaultRouteSnapshotExcept(snapshot, 0);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::is(err, errTunnelCleanupIncomplete));
  EXPECT_NE(err.message().find("восстановление частично удалённых IPv4-маршрутов"),
            std::string::npos);
}

// Another program removed a route between the capture and its delete: the
// barrier holds without it, and no rollback re-creates what was not ours.
TEST_F(KillSwitch, ARouteAlreadyGoneCountsAsDeletedAndIsNeverPutBack) {
  scopedIPHelperOps scope(n.ops());
  auto snapshot = capture();
  ASSERT_EQ(snapshot.size(), 2u);
  n.routes.erase(n.routes.begin() + n.findRoute(2, nctest::pfx("0.0.0.0/0"), ip("10.0.2.1")));
  auto deleted = deleteIPv4DefaultRouteSnapshotExcept(snapshot, 0);
  ASSERT_TRUE(deleted.ok()) << deleted.error().message();
  EXPECT_EQ(*deleted, std::vector<defaultRoute>{snapshot[0]});
  EXPECT_FALSE(n.hasRoute(1, "0.0.0.0/0", "10.0.1.1"));
  EXPECT_TRUE(
      logged("IPv4 default route already gone before its delete; interface_luid=2 "
             "next_hop=10.0.2.1 ownership=none"));

  // The postcondition still decides, and its rollback puts back only the
  // route this call deleted.
  ASSERT_FALSE(restorePhysicalDefaultRoutesV4({snapshot[0]}));
  n.afterRouteDelete = [this](const win::MIB_IPFORWARD_ROW2& row) {
    if (row.InterfaceLuid.Value == 1) n.addRoute(1, "0.0.0.0/0", "10.0.1.254", 0);
  };
  auto err = applyIPv4DefaultRouteSnapshotExcept(snapshot, 0);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(),
            "IPv4 Kill Switch не применён: осталось физических маршрутов по умолчанию: 1");
  EXPECT_TRUE(n.hasRoute(1, "0.0.0.0/0", "10.0.1.1"));
  EXPECT_FALSE(n.hasRoute(2, "0.0.0.0/0", "10.0.2.1")) << "re-created a route found gone";
}

TEST_F(KillSwitch, EmptySnapshotSucceedsOnlyWithNothingLeft) {
  scopedIPHelperOps scope(n.ops());
  auto err = applyIPv4DefaultRouteSnapshotExcept({}, 0);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("осталось физических маршрутов по умолчанию: 2"), std::string::npos);
  n.routes.clear();
  EXPECT_FALSE(applyIPv4DefaultRouteSnapshotExcept({}, 0));
}

TEST_F(KillSwitch, RestoreNeverRecreatesAGatewayElsewhere) {
  scopedIPHelperOps scope(n.ops());
  struct tc {
    const char* name;
    defaultRoute route;
    std::function<void()> change;
    const char* wantErr;  // nullptr: success
    const char* wantLog;
    bool wantRoute;
  };
  const tc cases[] = {
      {"network changed", defaultRoute{1, ip("10.0.1.50"), 0, net(1)},
       [this] { n.ifRows[1].NetworkGuid = nctest::guidN(7); }, nullptr,
       "reason=network_identity_changed", false},
      {"interface removed", defaultRoute{5, ip("10.0.5.1"), 0, net(1)}, [] {}, nullptr,
       "IPv4 route restore skipped; interface_luid=5 reason=interface_removed ownership=released",
       false},
      {"blank recorded identity", defaultRoute{1, ip("10.0.1.60"), 0, "  "}, [] {},
       "recorded network identity is missing", nullptr, false},
      {"current identity missing", defaultRoute{1, ip("10.0.1.70"), 0, net(1)},
       [this] { n.ifRows[1].NetworkGuid = nctest::guidN(0); },
       "cannot prove current network ownership for interface 1", nullptr, false},
      {"interface became untrusted", defaultRoute{1, ip("10.0.1.80"), 0, net(1)},
       [this] {
         n.ifRows[1].NetworkGuid = nctest::guidN(1);
         n.ifRows[1].InterfaceAndOperStatusFlags.FilterInterface = 1;
       },
       "IPv4 restore default route uses an unverified upstream interface 1", nullptr, false},
  };
  for (const auto& c : cases) {
    c.change();
    auto err = disableKillSwitchChecked(c.route);
    if (c.wantErr) {
      ASSERT_TRUE(err) << c.name;
      EXPECT_NE(err.message().find(c.wantErr), std::string::npos)
          << c.name << ": " << err.message();
    } else {
      EXPECT_FALSE(err) << c.name << ": " << err.message();
    }
    if (c.wantLog) {
      EXPECT_TRUE(logged(c.wantLog)) << c.name << logText();
    }
    EXPECT_EQ(n.findRoute(c.route.luid.value(), nctest::pfx("0.0.0.0/0"), c.route.nextHop) >= 0,
              c.wantRoute)
        << c.name;
  }
}

TEST_F(DefaultRoutes, PhysicalDNSKeepsUsableIPv4OrFallsBackToTheGateway) {
  fakeNetwork n;
  n.dnsServers[1] = {ip("0.0.0.0"),     ip("127.0.0.1"),          ip("224.0.0.1"),
                     ip("192.168.1.1"), ip("::ffff:192.168.1.1"), ip("2001:db8::53")};
  n.dnsServers[2] = {ip("2001:db8::53")};
  scopedIPHelperOps scope(n.ops());
  EXPECT_EQ(addressStrings(physicalIPv4DNS(defaultRoute{1, ip("192.168.1.254"), 0, "x"})),
            std::vector<std::string>{"192.168.1.1"});
  EXPECT_EQ(addressStrings(physicalIPv4DNS(defaultRoute{2, ip("192.168.2.1"), 0, "x"})),
            std::vector<std::string>{"192.168.2.1"});
  EXPECT_TRUE(logged("physical DNS absent in adapter settings; using router gateway=192.168.2.1"));
  EXPECT_TRUE(physicalIPv4DNS(defaultRoute{3, ip("0.0.0.0"), 0, "x"}).empty());
  n.dnsLookupError = base::winError(win::ERROR_NOT_SUPPORTED);
  EXPECT_EQ(addressStrings(physicalIPv4DNS(defaultRoute{1, ip("192.168.1.254"), 0, "x"})),
            std::vector<std::string>{"192.168.1.254"});
  EXPECT_TRUE(logged("physical DNS lookup failed; interface_luid=1 error="));
}

}  // namespace
