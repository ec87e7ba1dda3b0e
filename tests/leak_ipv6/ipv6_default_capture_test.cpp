// The IPv6 default-route capture over an in-memory Windows network: which
// rows count, what stops the whole capture, the order, and the identity
// rules the barriers compare entries by.
#include "vpn/client/cmd/tessaline/leak/ipv6_default_capture_windows.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "ipv6_fakes.h"
#include "tests/netconfig/test_env.h"

namespace {

using namespace v6test;
using ::testing::HasSubstr;

// Takes the capture from raw forward rows to an ordered list, and then the helpers that compare,
// flatten and fold such lists. The capture tests fill a fakeNetwork, install its operations and
// read the result back; the RouteIdentity tests need no network and work on entries built by hand.
// sameDefaultRouteV6Identity decides which entries are one route, flattenDefaultRoutesV6 merges
// duplicates, and completeDefaultRouteV6Snapshot makes the first entry the carrier of the others.
// Order matters throughout, because the first entry is the best route.
class Capture : public nctest::netconfigTest {};

// Kind with interface GUID, and network GUID, are printed only when set, so an expected text
// without them also asserts that they are empty. The two flags are not part of the text and are
// checked separately.
std::string describe(const defaultRouteV6& r) {
  std::string s = std::to_string(r.luid.value()) + " " + r.nextHop.String() + " " +
                  std::to_string(r.routeMetric);
  if (!r.barrierKind.empty()) s += " " + r.barrierKind + " " + r.interfaceGUID;
  if (!r.networkGUID.empty()) s += " net=" + r.networkGUID;
  return s;
}

// A case ends either in the full ordered list or in an error with no list at all; one bad row is
// enough for the second, whatever good rows stand beside it.
TEST_F(Capture, KindsStopsAndOrderOverOneTable) {
  struct tc {
    const char* name;
    std::function<void(fakeNetwork&)> build;
    std::vector<std::string> want;  // described entries in order
    const char* wantErr;            // part of the error, or null
  };
  // These suffixes start with a space because describe() puts one before each optional part.
  const std::string net1 = " net=" + guidText(1), net2 = " net=" + guidText(2);
  const std::string gate9 =
      std::string(" ") + std::string(ipv6BarrierKindTeredo) + " " + guidText(9);
  const tc cases[] = {
      {"no default route",
       [](fakeNetwork& n) { n.addInterface(1, physical(10, 1, 1)); },
       {},
       nullptr},
      {"other prefixes, loopback rows and disconnected interfaces do not count",
       [](fakeNetwork& n) {
         n.addInterface(1, physical(10, 1, 1));
         n.addInterface(2, physical(10, 2, 2));
         // Interface 2 keeps its rows and is merely disconnected, so its route below is dropped
         // for that reason alone.
         n.ipInterfaces[2].Connected = 0;
         n.addRoute(1, "2001:db8::/32", "fe80::1", 1);
         n.addRoute(1, "::/0", "fe80::1", 1, /*loopback=*/true);
         n.addRoute(2, "::/0", "fe80::2", 1);
       },
       {},
       nullptr},
      {"sort metric, then LUID, then next hop",
       [](fakeNetwork& n) {
         // Added in the reverse of LUID order, so the expected order cannot come from the order of
         // insertion.
         n.addInterface(2, physical(10, 2, 2));
         n.addInterface(1, physical(20, 1, 1));
         // Three rows tie at 20. LUID 1 goes before LUID 2, and within LUID 1 fe80::a goes before
         // fe80::b although it was added later.
         n.addRoute(1, "::/0", "fe80::b", 0);            // 20
         n.addRoute(2, "::/0", "fe80::9", 10);           // 20
         n.addRoute(1, "::/0", "fe80::a", 0);            // 20
         n.addRoute(2, "::/0", "fe80::1", 15);           // 25
         // The sum is kept in 32 bits: 20 + 4294967280 = 4294967300, and less 4294967296 that
         // leaves 4. The row with the largest route metric thus sorts first, while its entry keeps
         // the metric as read.
         n.addRoute(1, "::/0", "fe80::c", 0xFFFFFFF0u);  // wraps to 4
       },
       {"1 fe80::c 4294967280" + net1, "1 fe80::a 0" + net1, "1 fe80::b 0" + net1,
        "2 fe80::9 10" + net2, "2 fe80::1 15" + net2},
       nullptr},
      {"Teredo with the gate open is a gate entry whatever its next hop",
       [](fakeNetwork& n) {
         n.addInterface(1, physical(10, 1, 1));
         n.addInterface(9, teredo(9));
         // Neither this next hop nor the metric 300 reaches the entry, which is expected with ::
         // and 0: a gate is blocked by a flag on the interface, not by removing this row.
         n.addRoute(9, "::/0", "2001:0:c000:250::1", 300);
         n.addRoute(1, "::/0", "fe80::1", 500);
       },
       {"9 :: 0" + gate9, "1 fe80::1 500" + net1},
       nullptr},
      {"Teredo with the gate closed contributes nothing",
       [](fakeNetwork& n) {
         n.addInterface(9, teredo(9));
         // The route row stays in the table; the closed flag alone makes the capture pass over it.
         setGateClosed(n, 9, true);
         n.addRoute(9, "::/0", "2001:0:c000:250::1", 0);
       },
       {},
       nullptr},
      {"Teredo with an IPv4 next hop",
       [](fakeNetwork& n) {
         n.addInterface(9, teredo(9));
         // Pushed as a raw row to pair an IPv6 prefix with an IPv4 next hop.
         n.routes.push_back(routeRow(9, nctest::pfx("::/0"), ip("192.0.2.1"), 0));
       },
       {},
       "Teredo IPv6 default route on interface 9 has an invalid next hop 192.0.2.1"},
      // Not the Windows Teredo interface without one, so unverified.
      {"Teredo without an interface GUID",
       [](fakeNetwork& n) {
         n.addInterface(9, teredo(0));
         n.addRoute(9, "::/0", "fe80::1", 0);
       },
       {},
       "unverified upstream interface 9"},
      {"physical route through ::",
       [](fakeNetwork& n) {
         n.addInterface(1, physical(10, 1, 1));
         n.addInterface(2, physical(10, 2, 2));
         // A route in good order beside the bad one; it must not come back as a partial result.
         n.addRoute(2, "::/0", "fe80::2", 0);
         n.addRoute(1, "::/0", "::", 0);
       },
       {},
       "IPv6 default route on verified physical interface 1 has no restorable gateway "
       "(next_hop=::); refusing an unsafe leak-protection mutation"},
      {"physical route without a network GUID",
       [](fakeNetwork& n) {
         // Network number 0 means that the interface has no network GUID. A later restore compares
         // networks by it, so the capture refuses the route now.
         n.addInterface(1, physical(10, 1, 0));
         n.addRoute(1, "::/0", "fe80::1", 0);
       },
       {},
       "could not safely identify IPv6 default-route network on interface 1"},
      {"a route on an unverified adapter fails the whole capture",
       [](fakeNetwork& n) {
         n.addInterface(1, physical(10, 1, 1));
         n.addInterface(5, untrusted());
         n.addRoute(1, "::/0", "fe80::1", 0);
         n.addRoute(5, "::/0", "fe80::5", 0);
       },
       {},
       "Other VPN"},
      {"forward table unreadable",
       [](fakeNetwork& n) { n.fault = nctest::failNth("forwardTable", 1, base::winError(5)); },
       {},
       "не удалось прочитать таблицу маршрутов IPv6"},
      {"IP interface unreadable",
       [](fakeNetwork& n) {
         n.addInterface(1, physical(10, 1, 1));
         n.addRoute(1, "::/0", "fe80::1", 0);
         // This case and the two around it fail one read each, of the table, the IP interface and
         // the interface row, and each read has its own message.
         n.fault = nctest::failNth("ipInterfaceRow", 1, base::winError(5));
       },
       {},
       "could not read IPv6 default-route interface 1"},
      {"interface row unreadable",
       [](fakeNetwork& n) {
         n.addInterface(1, physical(10, 1, 1));
         n.addRoute(1, "::/0", "fe80::1", 0);
         n.fault = nctest::failNth("ifRow", 1, base::winError(5));
       },
       {},
       "could not identify IPv6 default-route network on interface 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeNetwork n;
    c.build(n);
    scopedIPHelperOps scope(n.ops());
    auto got = getDefaultRoutesV6();
    if (c.wantErr) {
      ASSERT_FALSE(got.ok());
      EXPECT_THAT(got.error().message(), HasSubstr(c.wantErr));
      // No value at all, so a caller cannot mistake the part read before the stop for the whole
      // list.
      EXPECT_FALSE(got.hasValue()) << "a stopped capture hands back nothing";
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    std::vector<std::string> described;
    for (const auto& r : *got) described.push_back(describe(r));
    EXPECT_EQ(described, c.want);
    // Capturing changes nothing, so no entry may claim an acquired barrier or pose as a snapshot.
    for (const auto& r : *got) {
      EXPECT_FALSE(r.barrierAcquired);
      EXPECT_FALSE(r.snapshotComplete);
    }
  }
}

// The untrusted adapter would stop the capture, as the last check shows, so success proves that
// LUID 4 is skipped before anything about it is verified.
TEST_F(Capture, ExcludedLUIDIsLeftOutBeforeItsRowsAreRead) {
  fakeNetwork n;
  n.addInterface(1, physical(10, 1, 1));
  n.addInterface(4, untrusted());
  n.addRoute(4, "::/0", "fe80::4", 0);
  n.addRoute(1, "::/0", "fe80::1", 0);
  scopedIPHelperOps scope(n.ops());
  auto got = getDefaultRoutesV6Except(4);
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].luid, 1u);
  EXPECT_EQ(std::count(n.calls.begin(), n.calls.end(), "ifRow"), 1) << "only LUID 1 was read";
  EXPECT_TRUE(
      logged("IPv6 default route excluded from physical capture; interface_luid=4 "
             "next_hop=fe80::4 reason=exact-managed-policy-luid ownership=managed_policy"));
  // With no exclusion the untrusted adapter stops the capture.
  EXPECT_FALSE(getDefaultRoutesV6Except(0).ok());
}

TEST_F(Capture, ScopeIdBecomesTheZoneAndMissingSlotsRefuse) {
  fakeNetwork n;
  n.addInterface(1, physical(10, 1, 1));
  n.addRoute(1, "::/0", "fe80::1", 0);
  // Set on the stored row because the address was added without a zone.
  n.routes[0].NextHop.Ipv6.sin6_scope_id = 12;
  scopedIPHelperOps scope(n.ops());
  auto got = getDefaultRoutesV6();
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].nextHop.String(), "fe80::1%12");
  // Converting back must give the same scope ID, or the row built for a link-local gateway would
  // point at another link.
  EXPECT_EQ(nextHopToRow((*got)[0].nextHop).Ipv6.sin6_scope_id, 12u);

  ipv6DefaultRouteCaptureOps ops = defaultIPv6DefaultRouteCaptureOps();
  // One empty slot is enough for a refusal, even with a usable network behind the others.
  ops.ifRow = nullptr;
  auto refused = getDefaultRoutesV6ExceptWith(0, ops);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "IPv6 default-route capture operations are incomplete");
}

TEST_F(Capture, SnapshotOfTheMachine) {
  fakeNetwork n;
  scopedIPHelperOps scope(n.ops());
  auto none = getDefaultRouteV6();
  ASSERT_TRUE(none.ok());
  // A machine without a default route is a success with found unset, which keeps it apart from a
  // failed read.
  EXPECT_FALSE(none->found);
  EXPECT_EQ(none->route, defaultRouteV6{});

  n.addInterface(1, physical(10, 1, 1));
  // Interface metric 30 against 10 makes route 1 the head of the snapshot, although route 2 enters
  // the table first.
  n.addInterface(2, physical(30, 2, 2));
  n.addRoute(2, "::/0", "fe80::2", 0);
  n.addRoute(1, "::/0", "fe80::1", 0);
  auto two = getDefaultRouteV6();
  ASSERT_TRUE(two.ok());
  ASSERT_TRUE(two->found);
  EXPECT_TRUE(two->route.snapshotComplete);
  EXPECT_EQ(two->route.luid, 1u);
  ASSERT_EQ(two->route.additionalRoutes.size(), 1u);
  EXPECT_EQ(two->route.additionalRoutes[0].luid, 2u);

  n.addInterface(5, untrusted());
  n.addRoute(5, "::/0", "fe80::5", 0);
  auto failed = getDefaultRouteV6();
  ASSERT_FALSE(failed.ok());
  // Unlike the list capture, this result still holds a value beside its error, and that value must
  // be empty.
  EXPECT_FALSE(failed->found);
  EXPECT_EQ(failed->route, defaultRouteV6{});
}

// A plain route is identified by LUID and next hop including the zone, a gate by its GUID alone,
// trimmed and compared without case. So a gate on LUID 1 equals one on LUID 7 with the same GUID,
// while two gates with blank GUIDs do not match and could not be merged.
TEST(RouteIdentity, SameTargetTable) {
  defaultRouteV6 a = plain(1, "fe80::1", 5, 1);
  defaultRouteV6 zoned = a;
  zoned.nextHop = ip("fe80::1%3");
  // Differs from a in metric, network and, below, the flag, but not in LUID or next hop.
  defaultRouteV6 otherMetric = plain(1, "fe80::1", 99, 2);
  otherMetric.barrierAcquired = true;
  struct tc {
    const char* name;
    defaultRouteV6 a, b;
    bool same;
  };
  const tc cases[] = {
      {"metrics, network and the flag do not count", a, otherMetric, true},
      {"another LUID", a, plain(2, "fe80::1", 5, 1), false},
      {"another next hop", a, plain(1, "fe80::2", 5, 1), false},
      {"the zone counts", a, zoned, false},
      {"a gate and a route", gate(1, guidText(9)), a, false},
      {"gates by GUID only, any case and LUID", gate(1, guidText(9)),
       gate(7, " " + upper(guidText(9)) + " "), true},
      {"gates of other interfaces", gate(1, guidText(9)), gate(1, guidText(8)), false},
      {"a blank gate never matches, not even itself", gate(1, "  "), gate(1, "  "), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sameDefaultRouteV6Identity(c.a, c.b), c.same);
  }
}

TEST(RouteIdentity, FlatteningAndFolding) {
  defaultRouteV6 first = plain(1, "fe80::1", 5, 1);
  // The same route as first, with other fields that must lose against those of the first
  // occurrence.
  defaultRouteV6 dup = plain(1, "fe80::1", 50, 2);
  dup.barrierAcquired = true;
  defaultRouteV6 snap = plain(2, "fe80::2", 0, 2);
  snap.snapshotComplete = true;
  defaultRouteV6 nested = plain(3, "fe80::3", 0, 3);
  nested.additionalRoutes = {plain(4, "fe80::4", 0, 4)};  // one level only: dropped
  snap.additionalRoutes = {nested, plain(5, "fe80::5", 0, 5), defaultRouteV6{},
                           gate(9, guidText(9))};
  // Traced: dup merges into 1; snap gives 2 and then its additional routes 3, 5 and gate 9; the
  // empty entry is dropped; gate 8 has the GUID of gate 9 and merges into it. That leaves 1, 2, 3,
  // 5, 9.
  auto flat = flattenDefaultRoutesV6({first, dup, snap, gate(8, upper(guidText(9)), true)});
  std::vector<uint64_t> luids;
  for (const auto& r : flat) {
    luids.push_back(r.luid.value());
    // Flat entries carry no nesting and no snapshot mark, otherwise a later flattening would
    // unfold them again.
    EXPECT_TRUE(r.additionalRoutes.empty());
    EXPECT_FALSE(r.snapshotComplete);
  }
  EXPECT_EQ(luids, (std::vector<uint64_t>{1, 2, 3, 5, 9}));
  EXPECT_EQ(flat[0].routeMetric, 5u) << "the first occurrence keeps its fields";
  EXPECT_EQ(flat[0].networkGUID, guidText(1));
  // The flag survives from either duplicate. Losing it would forget that a barrier was taken on
  // this route.
  EXPECT_TRUE(flat[0].barrierAcquired) << "only the flag merges";
  EXPECT_TRUE(flat[4].barrierAcquired) << "the same gate under another LUID and case";
  EXPECT_EQ(flat[4].luid, 9u);
  EXPECT_EQ(flattenDefaultRoutesV6(flat), flat) << "flattening twice changes nothing";

  auto folded = completeDefaultRouteV6Snapshot(flat);
  ASSERT_TRUE(folded.found);
  EXPECT_TRUE(folded.route.snapshotComplete);
  EXPECT_EQ(folded.route.luid, 1u);
  EXPECT_EQ(folded.route.additionalRoutes.size(), 4u);
  // Folding and flattening are inverse on a clean list: one head with four additional routes opens
  // into the same five entries in the same order.
  EXPECT_EQ(flattenDefaultRoutesV6({folded.route}), flat);
  auto one = completeDefaultRouteV6Snapshot({first});
  EXPECT_TRUE(one.found && one.route.additionalRoutes.empty());
  // An empty entry is no route, so a list of nothing else counts as not found.
  EXPECT_FALSE(completeDefaultRouteV6Snapshot({defaultRouteV6{}}).found);
}

}  // namespace
