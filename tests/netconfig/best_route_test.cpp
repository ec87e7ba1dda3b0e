#include "vpn/client/cmd/tessaline/netconfig/best_route_windows.h"

#include <gtest/gtest.h>

#include "fake_network.h"
#include "test_env.h"
#include "vpn/client/cmd/tessaline/netconfig/leak_network_identity.h"

namespace {

using namespace tessaline;
using nctest::fakeNetwork;
using nctest::ifSpec;
using nctest::ip;
using nctest::pfx;

// One answer of Windows and the rows behind it, changed per case.
struct world {
  fakeNetwork net;
  std::string prefix = "0.0.0.0/0";
  std::string nextHop = "192.168.1.1";
  std::string source = "192.168.1.20";
  uint64_t luid = 4;
  bool loopback = false;
  base::Error bestErr;
  int bestCalls = 0;

  world() {
    ifSpec s;
    s.metric = 25;
    net.addInterface(4, s);
  }

  bestIPv4RouteSelectionOps ops() {
    bestIPv4RouteSelectionOps o;
    o.bestRoute = [this](const base::ipAddress&) -> base::Result<bestRouteAnswer> {
      ++bestCalls;
      if (bestErr) return bestErr;
      bestRouteAnswer a;
      a.row = routeRow(luid, pfx(prefix.c_str()), ip(nextHop.c_str()), 7);
      a.row.Loopback = loopback;
      a.source = source.empty() ? base::ipAddress() : ip(source.c_str());
      return a;
    };
    auto helper = std::make_shared<ipHelperOps>(net.ops());
    o.interfaceRow = [helper](interfaceLUID l) { return helper->ifRow(l); };
    o.ipInterfaceRow = [helper](interfaceLUID l) { return helper->ipInterfaceRow(l, familyIPv4); };
    o.adapterIdentity = [](const win::GUID&) -> base::Result<adapterPnPIdentity> {
      return base::newError("no registry here");
    };
    return o;
  }
};

class BestRoute : public nctest::netconfigTest {};

TEST_F(BestRoute, EveryCheckRefusesOrAccepts) {
  struct tc {
    const char* name;
    const char* node;
    std::function<void(world&)> change;
    const char* wantErr;  // nullptr: accepted
    bool asksWindows = true;
  };
  const tc cases[] = {
      {"1 unspecified node", "0.0.0.0", [](world&) {},
       "endpoint route destination is not a usable IPv4 address: 0.0.0.0", false},
      {"1 loopback node", "127.0.0.1", [](world&) {}, "not a usable IPv4 address: 127.0.0.1",
       false},
      {"1 link-local node", "169.254.1.1", [](world&) {}, "not a usable IPv4 address", false},
      {"1 multicast node", "224.0.0.5", [](world&) {}, "not a usable IPv4 address", false},
      {"1 IPv6 node", "2001:db8::1", [](world&) {}, "not a usable IPv4 address", false},
      {"3 lookup fails", "203.0.113.7",
       [](world& w) { w.bestErr = base::winError(win::ERROR_NETWORK_UNREACHABLE); },
       "не удалось определить маршрут Windows до VPN-ноды 203.0.113.7: "},
      {"4 prefix misses node", "203.0.113.7", [](world& w) { w.prefix = "198.51.100.0/24"; },
       "Windows returned an invalid best IPv4 route to 203.0.113.7 (prefix=198.51.100.0/24 "
       "loopback=false)"},
      {"4 loopback route", "203.0.113.7", [](world& w) { w.loopback = true; },
       "(prefix=0.0.0.0/0 loopback=true)"},
      {"5 empty interface", "203.0.113.7", [](world& w) { w.luid = 0; },
       "Windows returned an empty interface for the best route to 203.0.113.7"},
      {"6 interface row missing", "203.0.113.7", [](world& w) { w.net.ifRows.clear(); },
       "unable to identify best-route interface 4 for 203.0.113.7: "},
      {"7 IP interface row missing", "203.0.113.7", [](world& w) { w.net.ipInterfaces.clear(); },
       "unable to inspect best-route IPv4 interface 4 for 203.0.113.7: "},
      {"8 not connected", "203.0.113.7", [](world& w) { w.net.ipInterfaces[4].Connected = 0; },
       "best-route interface 4 for 203.0.113.7 is not connected"},
      {"9 other VPN's adapter", "203.0.113.7",
       [](world& w) {
         ifSpec v;
         v.hardware = false;
         v.type = win::IF_TYPE_PROP_VIRTUAL;
         v.alias = u"OtherVPN";
         v.description = u"Other VPN Adapter";
         w.net.addInterface(4, v);
       },
       "IPv4 route to VPN node 203.0.113.7 uses an unverified upstream interface 4 "
       "(alias=\"OtherVPN\" description=\"Other VPN Adapter\" "
       "reason=not-radmin-vpn-ethernet-interface)"},
      {"10 IPv6 next hop", "203.0.113.7", [](world& w) { w.nextHop = "fe80::1"; },
       "has an invalid next hop (next_hop=fe80::1)"},
      {"11 no network identity", "203.0.113.7",
       [](world& w) { w.net.ifRows[4].NetworkGuid = nctest::guidN(0); },
       "unable to safely identify the best-route network for VPN node 203.0.113.7 on interface 4"},
      {"12 no source", "203.0.113.7", [](world& w) { w.source = "0.0.0.0"; },
       "Windows returned an invalid source address for the best route to VPN node 203.0.113.7 on "
       "interface 4"},
      {"12 IPv6 source", "203.0.113.7", [](world& w) { w.source = "2001:db8::20"; },
       "invalid source address"},
      {"accepted through a gateway", "::ffff:203.0.113.7", [](world&) {}, nullptr},
  };
  for (const auto& c : cases) {
    world w;
    c.change(w);
    auto r = getBestRouteToIPv4With(ip(c.node), w.ops());
    EXPECT_EQ(w.bestCalls > 0, c.asksWindows) << c.name;
    if (c.wantErr) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_NE(r.error().message().find(c.wantErr), std::string::npos)
          << c.name << ": " << r.error().message();
    } else {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
      EXPECT_EQ(*r,
                (defaultRoute{4, ip("192.168.1.1"), 7, normalizedNetworkGUID(nctest::guidN(1))}));
    }
  }
  EXPECT_TRUE(
      logged("endpoint best IPv4 route selected; destination=203.0.113.7 "
             "source=192.168.1.20 route_prefix=0.0.0.0/0 interface_luid=4 "
             "next_hop=192.168.1.1 path=gateway route_metric=7 interface_metric=25 "
             "effective_metric=32 upstream_identity=hardware-interface"))
      << logText();
}

TEST_F(BestRoute, NodeOnTheLocalLinkIsOnLink) {
  world w;
  w.prefix = "192.168.1.0/24";
  w.nextHop = "0.0.0.0";
  auto r = getBestRouteToIPv4With(ip("192.168.1.77"), w.ops());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r->nextHop.isUnspecified());
  EXPECT_TRUE(r->nextHop.is4());
  EXPECT_TRUE(logged("next_hop=0.0.0.0 path=on_link"));
}

TEST_F(BestRoute, IncompleteTableAsksNothing) {
  world w;
  auto ops = w.ops();
  ops.adapterIdentity = nullptr;
  auto r = getBestRouteToIPv4With(ip("203.0.113.7"), ops);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "endpoint best-route selection operations are incomplete");
  EXPECT_EQ(w.bestCalls, 0);
  EXPECT_TRUE(w.net.calls.empty());
}

}  // namespace
