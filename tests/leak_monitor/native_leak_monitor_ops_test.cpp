// The defaults of the monitor's operations that are more than a forwarding
// call: the notification reasons, the write-ahead's six steps, the DNS
// re-plan, and the tunnel policy check.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_world.h"
#include "vpn/client/cmd/tessaline/leak/interface_dns_registry_windows.h"
#include "vpn/client/cmd/tessaline/leak/leakprotect_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/netconfig_windows.h"

namespace {

using namespace leakmontest;
using ::testing::HasSubstr;

// Builds a row on LUID 5 with metric 0 and the unspecified next hop of the prefix's own family, so
// a case differs from the next only in its prefix.
win::MIB_IPFORWARD_ROW2 routeTo(const char* prefix) {
  auto p = base::ipPrefix::parse(prefix);
  return routeRow(
      5, *p, p->addr().is4() ? *base::ipAddress::parse("0.0.0.0") : *base::ipAddress::parse("::"),
      0);
}

TEST(NotificationReasons, RoutesMapByFamilyAndLength) {
  struct row {
    const char* prefix;
    // No value means that the notification yields no reason: an IPv6 route counts only when it is
    // the default, while an IPv4 route counts at any length.
    std::optional<std::string> want;
  } rows[] = {
      {"0.0.0.0/0", "ipv4-route-change"},
      {"10.0.0.0/8", "ipv4-route-change"},
      {"::/0", "ipv6-default-route-change"},
      {"2001:db8::/32", std::nullopt},
  };
  for (const auto& r : rows) {
    auto mib = routeTo(r.prefix);
    EXPECT_EQ(nativeLeakRouteChangeReason(&mib), r.want) << r.prefix;
  }
  EXPECT_EQ(nativeLeakRouteChangeReason(nullptr), std::nullopt);
  auto bad = routeTo("10.0.0.0/8");
  // An IPv4 prefix has at most 32 bits, so 40 cannot form one. The same row at length 8 does give
  // a reason, which shows that the length alone is refused.
  bad.DestinationPrefix.PrefixLength = 40;
  EXPECT_EQ(nativeLeakRouteChangeReason(&bad), std::nullopt) << "an invalid prefix";

  win::MIB_IPINTERFACE_ROW v6{};
  v6.Family = familyIPv6;
  EXPECT_EQ(nativeLeakInterfaceChangeReason(&v6), "network-interface-change");
  EXPECT_EQ(nativeLeakInterfaceChangeReason(nullptr), std::nullopt);
}

// The file steps and the two steps as a test scripts them.
struct writeAheadCase {
  const char* name;
  // Each error scripts the outcome of one step, and an empty one lets that step succeed.
  base::Error persistErr, applyErr, rollbackErr, restoreErr;
  bool previousEmpty = false;
  // What ran, in order, and what the file holds after.
  std::vector<std::string> wantSteps;
  std::string wantFile;  // "target", "previous" or "none"
  // wantIncomplete asks for errTunnelCleanupIncomplete in the error chain. The table expects it
  // where the undo, or the rewrite of the file after it, was not confirmed.
  bool wantErr = false, wantIncomplete = false;
};

TEST(WriteAhead, SixSteps) {
  const base::Error applyFail = base::newError("apply failed");
  // Wraps the sentinel, so the apply step itself says that its effect is uncertain. Rollback still
  // runs and succeeds in that case, yet the file has to keep the target, because the rollback
  // cannot settle what apply left behind.
  const base::Error applyUnconfirmed =
      base::errorf("%w: partial delete not put back", errTunnelCleanupIncomplete);
  const base::Error rollbackFail = base::newError("rollback failed");
  const base::Error rewriteFail = base::newError("rewrite failed");
  const base::Error persistFail = base::newError("persist failed");
  // The rule behind the table: the target is written before apply and stays on disk unless the
  // undo is confirmed. Only a plain apply failure followed by a clean rollback brings the previous
  // state back. If the first write fails, nothing else runs.
  std::vector<writeAheadCase> cases = {
      {"first write fails", persistFail, {}, {}, {}, false, {"persist"}, "none", true, false},
      {"apply succeeds", {}, {}, {}, {}, false, {"persist", "apply"}, "target", false, false},
      {"apply fails, rollback fails",
       {},
       applyFail,
       rollbackFail,
       {},
       false,
       {"persist", "apply", "rollback"},
       "target",
       true,
       true},
      {"unconfirmed apply still rolls back",
       {},
       applyUnconfirmed,
       {},
       {},
       false,
       {"persist", "apply", "rollback"},
       "target",
       true,
       true},
      {"rollback succeeds",
       {},
       applyFail,
       {},
       {},
       false,
       {"persist", "apply", "rollback", "restore"},
       "previous",
       true,
       false},
      {"rollback succeeds, empty previous",
       {},
       applyFail,
       {},
       {},
       true,
       {"persist", "apply", "rollback", "restore"},
       "none",
       true,
       false},
      {"rewrite fails",
       {},
       applyFail,
       {},
       rewriteFail,
       false,
       {"persist", "apply", "rollback", "restore"},
       "target",
       true,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The target owns two gateways and the non-empty previous state only one, so the two never
    // compare equal and the check of the file at the end can tell them apart.
    leakState target =
        nativeLeakProtectionStateAllV4(v4Route(1, "192.168.1.1"), true,
                                       {v4Route(1, "192.168.1.1"), v4Route(2, "10.0.0.1")}, {}, {});
    leakState previous = c.previousEmpty
                             ? leakState{}
                             : nativeLeakProtectionStateAllV4(v4Route(1, "192.168.1.1"), true,
                                                              {v4Route(1, "192.168.1.1")}, {}, {});
    std::vector<std::string> steps;
    std::optional<leakState> file;
    nativeLeakWriteAheadFileOps files;
    // Notes the step before it can fail, so a failed write still shows in the order. The file
    // changes only on success.
    files.persist = [&](const std::string&, const leakState& s) {
      steps.push_back("persist");
      if (c.persistErr) return c.persistErr;
      file = s;
      return base::Error();
    };
    files.restorePrevious = [&](const std::string&, const leakState& s) {
      steps.push_back("restore");
      if (c.restoreErr) return c.restoreErr;
      // An empty previous state means that there was no record, so restoring it removes the file
      // instead of storing an empty one.
      if (isEmptyLeakState(s)) {
        file.reset();
      } else {
        file = s;
      }
      return base::Error();
    };
    base::Error err = applyNativeLeakMutationWriteAheadWith(
        files, "run", target, previous,
        [&] {
          steps.push_back("apply");
          return c.applyErr;
        },
        [&] {
          steps.push_back("rollback");
          return c.rollbackErr;
        });
    // Compares the whole sequence, so a step that is missing, extra or out of order fails the
    // case.
    EXPECT_EQ(steps, c.wantSteps);
    EXPECT_EQ(!err.isNil(), c.wantErr) << err.message();
    EXPECT_EQ(base::is(err, errTunnelCleanupIncomplete), c.wantIncomplete) << err.message();
    // The first cause must still be found with base::is when rollback or restore errors are added
    // to it.
    if (c.applyErr) {
      EXPECT_TRUE(base::is(err, c.applyErr)) << "the apply error is kept";
    }
    if (c.rollbackErr) {
      EXPECT_THAT(err.message(), HasSubstr("native leak-protection rollback"));
    }
    if (c.restoreErr) {
      EXPECT_THAT(err.message(), HasSubstr("restore native leak-state snapshot"));
    }
    // The fake file holds only what persist or restore was given, so a file that is not the target
    // is counted as the previous state.
    std::string got = !file ? "none" : *file == target ? "target" : "previous";
    EXPECT_EQ(got, c.wantFile);
  }
}

// ---- DNS re-plan ----

struct dnsHost {
  // Scripted answers by LUID. The lambdas from ops() point back into this object, so it has to
  // outlive them.
  std::map<uint64_t, dnsNetworkObservation> networks;
  std::map<uint64_t, std::vector<base::ipAddress>> servers;
  std::vector<interfaceDNS> planned;
  nativeLeakDNSPlanOps ops() {
    nativeLeakDNSPlanOps o;
    // Ignores both arguments and returns the scripted list, so leaving out the excluded LUID among
    // the owned records is the work of the function under test, not of this plan.
    o.plan = [this](const dnsExcludedLUIDs&, const std::vector<interfaceDNS>&) {
      return base::Result<std::vector<interfaceDNS>>(planned);
    };
    o.currentNetwork = [this](interfaceLUID luid) -> base::Result<dnsNetworkObservation> {
      auto it = networks.find(luid.value());
      // A LUID without an entry reads as an adapter that is gone, and not as a failed query. The
      // record with LUID 30 relies on this.
      if (it == networks.end()) return dnsNetworkObservation{"", true, ""};
      return it->second;
    };
    o.currentServers = [this](interfaceLUID luid) {
      return base::Result<std::vector<base::ipAddress>>(servers[luid.value()]);
    };
    o.staticServers = [](interfaceLUID, uint16_t) {
      return base::Result<std::vector<base::ipAddress>>(std::vector<base::ipAddress>{});
    };
    return o;
  }
};

// Five owned records go in and only 32 comes back: 30 has no network, 31 is on another one, 33
// still has the barrier servers, and 34 is excluded. LUID 35 comes from the fresh plan and follows
// the owned record.
TEST(DNSReplan, OnlyOwnedAdaptersOnTheirNetworkWithTheBarrierGoneComeBack) {
  dnsHost host;
  auto barrier = failClosedDNSEndpoints();
  interfaceDNS gone = dnsRecord(30), moved = dnsRecord(31), reset = dnsRecord(32),
               intact = dnsRecord(33), excluded = dnsRecord(34), fresh = dnsRecord(35);
  reset.blockedServers.clear();  // an older record: the default pair is expected
  host.networks[31] = {"{another-net}", false, "{if-31}"};
  host.networks[32] = {"{dns-net}", false, "{if-32}"};
  host.networks[33] = {"{dns-net}", false, "{if-33}"};
  host.networks[34] = {"{dns-net}", false, "{if-34}"};
  host.servers[31] = {*base::ipAddress::parse("198.51.100.1")};
  host.servers[32] = {*base::ipAddress::parse("198.51.100.1")};
  host.servers[33] = barrier;
  host.servers[34] = {*base::ipAddress::parse("198.51.100.1")};
  host.planned = {fresh};
  auto out = planNativeLeakMonitorDNSWith(host.ops(), {34}, {gone, moved, reset, intact, excluded});
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_EQ(out->size(), 2u);
  EXPECT_EQ((*out)[0].luid, 32u);
  EXPECT_EQ((*out)[0].servers, reset.servers) << "the servers from before the tunnel stay";
  // The record went in without blocked servers, so the default fail-closed pair must have been
  // filled in on the way out.
  EXPECT_EQ((*out)[0].blockedServers, barrier);
  EXPECT_EQ((*out)[1].luid, 35u);

  auto failing = host.ops();
  // An unreadable network fails the whole plan with an error that names the adapter. Treating it
  // as gone would silently drop an owned record.
  failing.currentNetwork = [](interfaceLUID) -> base::Result<dnsNetworkObservation> {
    return base::newError("interface table unreadable");
  };
  auto err = planNativeLeakMonitorDNSWith(failing, {}, {reset});
  ASSERT_FALSE(err);
  EXPECT_THAT(err.error().message(), HasSubstr("check protected DNS interface 32"));
}

// ---- policy integrity ----

TEST(PolicyIntegrity, Validation) {
  auto pfx = [](const char* t) { return *base::ipPrefix::parse(t); };
  auto ip = [](const char* t) { return *base::ipAddress::parse(t); };
  nativeTunnelPolicyExpectation full{7, pfx("10.8.0.2/32"), {pfx("0.0.0.0/0")}};
  scopedTransitionPolicyObservation good;
  good.interfacePresent = good.interfaceUp = true;
  good.addresses = {pfx("10.8.0.2/32")};
  good.routes = {{pfx("0.0.0.0/0"), ip("0.0.0.0")}, {pfx("10.0.0.0/8"), ip("0.0.0.0")}};

  struct row {
    const char* name;
    nativeTunnelPolicyExpectation want;
    // Alters a copy of the good observation. Where it is null the observation holds as it is, so a
    // failure can only come from the expectation itself.
    std::function<void(scopedTransitionPolicyObservation&)> change;
    std::string wantDetail;  // empty: passes
  } rows[] = {
      {"holds", full, nullptr, ""},
      {"LUID zero",
       {0, pfx("10.8.0.2/32"), {pfx("0.0.0.0/0")}},
       nullptr,
       "invalid expected tunnel policy"},
      {"IPv6 address",
       {7, pfx("fd00::2/128"), {pfx("0.0.0.0/0")}},
       nullptr,
       "invalid expected tunnel policy"},
      {"mapped address",
       {7, pfx("::ffff:10.8.0.2/128"), {pfx("0.0.0.0/0")}},
       nullptr,
       "invalid expected tunnel policy"},
      {"no routes", {7, pfx("10.8.0.2/32"), {}}, nullptr, "invalid expected tunnel policy"},
      {"absent", full, [](auto& o) { o.interfacePresent = false; },
       "VPN interface LUID 7 is absent"},
      {"down", full, [](auto& o) { o.interfaceUp = false; }, "VPN interface LUID 7 is not up"},
      {"other length", full, [&](auto& o) { o.addresses = {pfx("10.8.0.2/24")}; },
       "VPN interface LUID 7 is missing address 10.8.0.2/32"},
      {"mapped observed address", full,
       [&](auto& o) { o.addresses = {pfx("::ffff:10.8.0.2/128")}; }, ""},
      {"gateway next hop", full,
       [&](auto& o) {
         // The destination is right but the next hop is a gateway. The route counts as on-link
         // only with the unspecified next hop, so matching the prefix alone is not enough.
         o.routes = {{pfx("0.0.0.0/0"), ip("10.8.0.1")}};
       },
       "VPN interface LUID 7 is missing on-link route 0.0.0.0/0"},
      {"host bits in the expectation", {7, pfx("10.8.0.2/32"), {pfx("10.1.2.3/8")}}, nullptr, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto seen = good;
    if (r.change) r.change(seen);
    base::Error err = validateNativeTunnelPolicyIntegrity(r.want, seen);
    if (r.wantDetail.empty()) {
      EXPECT_FALSE(err) << err.message();
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_TRUE(base::is(err, errNativeTunnelPolicyIntegrity));
    EXPECT_EQ(err.message(), "native tunnel policy integrity failed: " + r.wantDetail);
  }
}

// The observation over IP Helper tables in memory.
struct policyHost {
  bool known = true, up = true;
  std::vector<win::MIB_UNICASTIPADDRESS_ROW> addresses;
  std::vector<win::MIB_IPFORWARD_ROW2> routes;
  uint32_t tunnelMetric = 5, otherMetric = 25;
  ipHelperOps ops() {
    // Starts from the system's operations and replaces four of them, so the others keep their
    // normal behaviour. The replacements read this object's fields when called, so it has to
    // outlive them.
    ipHelperOps o = systemIPHelperOps();
    o.ifRow = [this](interfaceLUID luid) -> base::Result<win::MIB_IF_ROW2> {
      if (!known) return base::winError(win::ERROR_FILE_NOT_FOUND);
      win::MIB_IF_ROW2 row{};
      row.InterfaceLuid = luid.net();
      row.OperStatus = up ? win::IfOperStatusUp : win::IfOperStatusDown;
      return row;
    };
    // The family argument is ignored here and in forwardTable; the test fills both tables with
    // IPv4 rows only.
    o.unicastAddressTable = [this](win::ADDRESS_FAMILY) {
      return base::Result<std::vector<win::MIB_UNICASTIPADDRESS_ROW>>(addresses);
    };
    o.forwardTable = [this](win::ADDRESS_FAMILY) {
      return base::Result<std::vector<win::MIB_IPFORWARD_ROW2>>(routes);
    };
    o.ipInterfaceRow = [this](interfaceLUID luid,
                              win::ADDRESS_FAMILY) -> base::Result<win::MIB_IPINTERFACE_ROW> {
      win::MIB_IPINTERFACE_ROW row{};
      row.InterfaceLuid = luid.net();
      row.Connected = win::TRUE;
      // LUID 7 is the tunnel and every other LUID gets the other metric. The test's routes all
      // have metric 0, so the effective metrics are 0 + 5 = 5 for the tunnel and 0 + 25 = 25 for
      // the physical route.
      row.Metric = luid == 7 ? tunnelMetric : otherMetric;
      return row;
    };
    return o;
  }
};

TEST(PolicyIntegrity, ObservationReadsTheTablesAndTestsTheWinnerOnlyForAFullTunnel) {
  auto pfx = [](const char* t) { return *base::ipPrefix::parse(t); };
  auto ip = [](const char* t) { return *base::ipAddress::parse(t); };
  policyHost host;
  win::MIB_UNICASTIPADDRESS_ROW a{};
  a.InterfaceLuid.Value = 7;
  a.Address = sockaddrFromAddress(ip("10.8.0.2"));
  a.OnLinkPrefixLength = 32;
  host.addresses = {a};
  host.routes = {routeRow(7, pfx("0.0.0.0/0"), ip("0.0.0.0"), 0),
                 routeRow(7, pfx("10.0.0.0/8"), ip("0.0.0.0"), 0),
                 routeRow(3, pfx("0.0.0.0/0"), ip("192.168.1.1"), 0)};
  nativeTunnelPolicyExpectation full{7, pfx("10.8.0.2/32"), {pfx("0.0.0.0/0")}};
  nativeTunnelPolicyExpectation split{7, pfx("10.8.0.2/32"), {pfx("10.0.0.0/8")}};
  {
    scopedIPHelperOps scope(host.ops());
    EXPECT_FALSE(observeNativeTunnelPolicyIntegrity(full));
  }
  // Now both defaults come to 0 + 25 = 25. A tie has no clear winner, so the full tunnel has to
  // fail, while the split one, which expects no default route, passes on the same tables.
  host.tunnelMetric = host.otherMetric;  // equal effective metrics
  {
    scopedIPHelperOps scope(host.ops());
    base::Error err = observeNativeTunnelPolicyIntegrity(full);
    ASSERT_TRUE(err);
    EXPECT_THAT(err.message(),
                HasSubstr("VPN default route is not the unambiguous effective winner"));
    EXPECT_FALSE(observeNativeTunnelPolicyIntegrity(split)) << "split routes: no winner test";
  }
  // A row that cannot be read is reported as a failed query of the interface, and it still carries
  // the integrity error.
  host.known = false;
  {
    scopedIPHelperOps scope(host.ops());
    base::Error err = observeNativeTunnelPolicyIntegrity(split);
    ASSERT_TRUE(err);
    EXPECT_TRUE(base::is(err, errNativeTunnelPolicyIntegrity));
    EXPECT_THAT(err.message(), HasSubstr("query VPN interface LUID 7"));
  }
  // The row has to be readable again, or the query error would come first and the check for an
  // interface that is down would not be reached.
  host.known = true;
  host.up = false;
  {
    scopedIPHelperOps scope(host.ops());
    EXPECT_THAT(observeNativeTunnelPolicyIntegrity(split).message(),
                HasSubstr("VPN interface LUID 7 is not up"));
  }
}

}  // namespace
