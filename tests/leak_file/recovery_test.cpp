#include <gtest/gtest.h>

#include <fstream>

#include "leak_fixture.h"
#include "records.h"
#include "recovery_fakes.h"
#include "vpn/client/cmd/tessaline/common/local_files.h"
#include "vpn/client/cmd/tessaline/diag/diagnostic_windows.h"
#include "vpn/client/cmd/tessaline/leak/leak_recovery_windows.h"
#include "vpn/client/cmd/tessaline/leak/leak_state_file_windows.h"
#include "vpn/client/cmd/tessaline/leak/leak_state_json.h"

namespace tessaline {
namespace testing {
base::Error recoveryFakes::deleteFileForTest(const std::string& path) {
  return deleteFile(path);
}
}  // namespace testing

namespace {

using namespace testing;

class LeakRecovery : public leakFolderTest {
 protected:
  std::string logText() {
    auto path = diagnosticLogPath();
    if (!path.ok()) return "";
    auto text = readWholeFile(*path);
    return text.ok() ? *text : "";
  }
};

constexpr const char* kDamaged = "повреждено состояние аварийного восстановления сети: ";
constexpr const char* kRestoreFailed =
    "не удалось восстановить сетевые параметры предыдущей сессии: ";

// Every file the user could leave: what recovery says and whether anything
// was restored. A refused file is always kept.
TEST_F(LeakRecovery, BadFilesAreRefusedAndKept) {
  struct row {
    const char* name;
    std::string text;
    const char* error;  // empty: recovered and removed
  };
  const std::string luidAbove53 = std::to_string(kTeredoLUID);
  const std::string net = std::string("\"network_guid\":\"") + kHomeNet + "\"";
  const row rows[] = {
      {"zero bytes", "", "повреждено состояние аварийного восстановления сети: malformed JSON"},
      {"malformed", "{\"ipv4_blocked\":tru", "malformed JSON"},
      {"trailing garbage", "{} {}", "malformed JSON"},
      {"wrong type", R"({"ipv4_blocked":1})", "ipv4_blocked is not a boolean"},
      {"LUID as text", R"({"dns":[{"luid":"5","servers":[]}]})", "luid is not an unsigned"},
      {"nulls", R"({"ipv4_blocked":null,"gateways_v4":null,"gateway_v6":null,"dns":null})", ""},
      {"LUID above 2^53",
       R"({"ipv4_blocked":true,"gateways_v4":[{"luid":)" + luidAbove53 +
           R"(,"next_hop":"10.0.0.1","route_metric":0,)" + net + "}]}",
       ""},
      {"zoned link-local next hop",
       R"({"ipv6_blocked":true,"gateways_v6":[{"luid":5,"next_hop":"fe80::1%12",)" + net + "}]}",
       ""},
      {"zone on a barrier server",
       R"({"dns":[{"luid":5,)" + net + R"(,"servers":[],"blocked_servers":["::1%3"]}]})",
       "as a barrier server"},
      {"unknown kind",
       R"({"ipv6_blocked":true,"gateways_v6":[{"luid":5,"next_hop":"fe80::1",)"
       R"("barrier_kind":"firewall"}]})",
       "unsupported barrier kind \"firewall\""},
      {"Teredo planned only",
       R"({"ipv6_blocked":true,"gateways_v6":[{"luid":7,"next_hop":"::",)"
       R"("barrier_kind":"teredo-disable-default-routes",)"
       R"("interface_guid":"{aabbccdd-eeff-4011-8233-445566778899}"}]})",
       ""},
      {"Teredo gate with a real next hop",
       R"({"ipv6_blocked":true,"gateways_v6":[{"luid":7,"next_hop":"fe80::1",)"
       R"("barrier_kind":"teredo-disable-default-routes","barrier_acquired":true}]})",
       "Teredo gate has next hop fe80::1"},
      {"foreign barrier server",
       R"({"dns":[{"luid":5,"servers":[],"blocked_servers":["203.0.113.53"]}]})",
       "203.0.113.53\" as a barrier server"},
      {"zero LUID DNS", R"({"dns":[{"luid":0,"servers":[]}]})", "dns[0] has no interface LUID"},
      {"zero LUID route",
       R"({"ipv4_blocked":true,"gateways_v4":[{"luid":0,"next_hop":"10.0.0.1"}]})",
       "gateways_v4[0] has no interface LUID"},
      {"malformed GUID", R"({"dns":[{"luid":5,"network_guid":"{not-a-guid}","servers":[]}]})",
       "is not a GUID"},
      {"loopback next hop",
       R"({"ipv4_blocked":true,"gateways_v4":[{"luid":5,"next_hop":"127.0.0.1"}]})",
       "is not a unicast IPv4 gateway"},
      {"multicast IPv6 next hop",
       R"({"ipv6_blocked":true,"gateways_v6":[{"luid":5,"next_hop":"ff02::1"}]})",
       "is not a unicast IPv6 gateway"},
      {"IPv4 next hop on an IPv6 route",
       R"({"ipv6_blocked":true,"gateways_v6":[{"luid":5,"next_hop":"10.0.0.1"}]})",
       "is not a unicast IPv6 gateway"},
      {"oversized", "{" + std::string(leakStateReadLimit, ' ') + "}", "larger than"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    put(r.text);
    recoveryFakes fakes;
    fakes.networks[5] = {kHomeNet, false};
    base::Error err = recoverLeakStateWith(run(), fakes.ops());
    if (*r.error == 0) {
      EXPECT_FALSE(err) << err.message();
      EXPECT_FALSE(fs::exists(file()));
      continue;
    }
    EXPECT_NE(err.message().find(r.error), std::string::npos) << err.message();
    // Past the size limit the file is never parsed; everything else is damaged.
    if (std::string(r.name) != "oversized") {
      EXPECT_EQ(err.message().rfind(kDamaged, 0), 0u);
    }
    EXPECT_TRUE(fs::exists(file()));
    EXPECT_EQ(content(), r.text);
    EXPECT_TRUE(fakes.ipv4Calls.empty() && fakes.ipv6Calls.empty() && fakes.dnsCalls.empty());
    EXPECT_EQ(fakes.removes, 0);
  }
}

TEST_F(LeakRecovery, LinksAreRefusedAndNothingIsRestored) {
  fs::path outside = root_ / "planted.json";
  std::ofstream(outside)
      << R"({"ipv4_blocked":true,"gateways_v4":[{"luid":5,"next_hop":"10.0.0.1"}]})";
  fs::create_symlink(outside, file());
  recoveryFakes fakes;
  base::Error err = recoverLeakStateWith(run(), fakes.ops());
  EXPECT_NE(err.message().find("is a link"), std::string::npos) << err.message();
  EXPECT_TRUE(fakes.ipv4Calls.empty());
  EXPECT_TRUE(fs::is_symlink(file()));
  EXPECT_TRUE(fs::exists(outside));
}

TEST_F(LeakRecovery, RestoresEveryKindAndRemovesTheFileOnlyAfterAllSucceeded) {
  leakState s;
  s.ipv4Blocked = true;
  s.gatewaysV4 = {v4Route(kEthernetLUID, "192.168.1.1", 3)};
  s.ipv6Blocked = true;
  s.gatewaysV6 = {v6Route(kEthernetLUID, "fe80::1%4"), teredoGate(kTeredoLUID, false),
                  teredoGate(9, true, "{11111111-2222-4333-8444-555555555555}")};
  s.gatewayV6 = s.gatewaysV6[0];
  s.dns = {dnsRecord(kEthernetLUID)};
  put(encodeLeakState(s));

  recoveryFakes fakes;
  fakes.ipv4Fails = base::newError("ipv4 down");
  base::Error err = recoverLeakStateWith(run(), fakes.ops());
  // The IPv4 failure stops nothing; the planned-only gate is left alone.
  EXPECT_EQ(err.message(), std::string(kRestoreFailed) + "ipv4 down");
  ASSERT_EQ(fakes.ipv4Calls.size(), 1u);
  EXPECT_EQ(fakes.ipv4Calls[0][0].luid, kEthernetLUID);
  ASSERT_EQ(fakes.ipv6Calls.size(), 2u);
  EXPECT_EQ(fakes.ipv6Calls[0].nextHop, ip("fe80::1%4"));
  EXPECT_EQ(fakes.ipv6Calls[1].luid, 9u);
  ASSERT_EQ(fakes.dnsCalls.size(), 1u);
  EXPECT_EQ(fakes.dnsCalls[0], s.dns);
  EXPECT_TRUE(fs::exists(file()));
  EXPECT_EQ(fakes.removes, 0);
  EXPECT_NE(
      logText().find("Teredo default-route gate recovery skipped; interface_luid=" +
                     std::to_string(kTeredoLUID) + " reason=planned_only ownership=not_acquired"),
      std::string::npos)
      << logText();

  recoveryFakes two;
  two.ipv6Fails = base::newError("ipv6 down");
  two.dnsFails = base::newError("dns down");
  err = recoverLeakStateWith(run(), two.ops());
  EXPECT_EQ(err.message(), std::string(kRestoreFailed) + "ipv6 down\nipv6 down\ndns down");
  EXPECT_TRUE(fs::exists(file()));

  recoveryFakes ok;
  EXPECT_FALSE(recoverLeakStateWith(run(), ok.ops()));
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(ok.removes, 1);
}

TEST_F(LeakRecovery, IPv4RoutesFollowTheBlockedFlag) {
  struct row {
    const char* name;
    bool blocked;
    std::vector<defaultRouteState> list;
    defaultRouteState single;
    std::vector<const char*> want;  // next hops handed to the IPv4 restore; empty: no call
  };
  const row rows[] = {
      {"blocked, list",
       true,
       {v4Route(5, "10.0.0.2"), v4Route(5, "10.0.0.1")},
       {},
       {"10.0.0.1", "10.0.0.2"}},
      {"blocked, single route", true, {}, v4Route(5, "10.0.0.9"), {"10.0.0.9"}},
      {"blocked, nothing recorded", true, {}, {}, {}},
      {"not blocked", false, {v4Route(5, "10.0.0.1")}, v4Route(5, "10.0.0.9"), {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    leakState s;
    s.ipv4Blocked = r.blocked;
    s.gatewaysV4 = r.list;
    s.gatewayV4 = r.single;
    s.dns = {dnsRecord(5)};  // keeps the record non-empty
    put(encodeLeakState(s));
    recoveryFakes fakes;
    ASSERT_FALSE(recoverLeakStateWith(run(), fakes.ops()));
    if (!r.blocked) {
      EXPECT_TRUE(fakes.ipv4Calls.empty());
      continue;
    }
    ASSERT_EQ(fakes.ipv4Calls.size(), 1u);
    std::vector<std::string> hops;
    for (const auto& route : fakes.ipv4Calls[0]) hops.push_back(route.nextHop.String());
    EXPECT_EQ(hops, std::vector<std::string>(r.want.begin(), r.want.end()));
  }
}

TEST_F(LeakRecovery, EmptyRecordPassesAnEmptyDNSListAndIsRemoved) {
  put("{}");
  recoveryFakes fakes;
  EXPECT_FALSE(recoverLeakStateWith(run(), fakes.ops()));
  ASSERT_EQ(fakes.dnsCalls.size(), 1u);
  EXPECT_TRUE(fakes.dnsCalls[0].empty());
  EXPECT_FALSE(fs::exists(file()));

  recoveryFakes none;
  EXPECT_FALSE(recoverLeakStateWith(run(), none.ops()));  // no file: nothing at all
  EXPECT_TRUE(none.dnsCalls.empty());
}

TEST_F(LeakRecovery, RemovalFailureIsReturnedAndAFileAlreadyGoneIsNot) {
  put("{}");
  recoveryFakes fakes;
  fakes.removeFails = base::errorf("remove: %w", base::winError(5));
  EXPECT_EQ(recoverLeakStateWith(run(), fakes.ops()).message(), "remove: " + base::winErrorText(5));
  EXPECT_TRUE(fs::exists(file()));
  fakes.removeFails = base::errorf("remove: %w", base::winError(2));
  EXPECT_FALSE(recoverLeakStateWith(run(), fakes.ops()));
}

TEST_F(LeakRecovery, MissingOperationsAreRefused) {
  put("{}");
  recoveryFakes fakes;
  leakRecoveryOps ops = fakes.ops();
  ops.remove = nullptr;
  EXPECT_EQ(recoverLeakStateWith(run(), ops).message(), "leak recovery operations are incomplete");
  EXPECT_TRUE(fs::exists(file()));
}

// Legacy DNS records take their network from the record's routes when the
// adapter still shows it; any other record goes to the DNS restore with no
// network and never blocks the route restores.
TEST_F(LeakRecovery, LegacyDNSRecords) {
  const std::string upper = "{6B1F4C2E-0A55-4E1D-9D3C-1F2E3D4C5B6A}";
  struct row {
    const char* name;
    std::vector<defaultRouteState> v4;
    std::vector<defaultRouteV6> v6;
    std::optional<dnsNetworkObservation> present;  // nullopt: the read fails
    std::string wantNetwork;                       // the record handed to the DNS restore
    const char* logged;                            // empty: migrated
  };
  defaultRouteV6 gateElsewhere = teredoGate(5, true);
  defaultRouteV6 snap = v6Route(99, "fe80::1");
  snap.additionalRoutes = {v6Route(5, "fe80::5", 0, kHomeNet)};
  const row rows[] = {
      {"IPv4 route proves it",
       {v4Route(5, "10.0.0.1")},
       {},
       dnsNetworkObservation{upper, false},
       std::string(kHomeNet),
       ""},
      {"upper and lower case are one network",
       {v4Route(5, "10.0.0.1", 0, kHomeNet), defaultRouteState{5, ip("10.0.0.2"), 0, upper}},
       {},
       dnsNetworkObservation{kHomeNet, false},
       kHomeNet,
       ""},
      {"additional IPv6 route proves it",
       {},
       {snap, gateElsewhere},
       dnsNetworkObservation{kHomeNet, false},
       kHomeNet,
       ""},
      {"two networks",
       {v4Route(5, "10.0.0.1"), v4Route(5, "10.0.0.2", 0, kOtherNet)},
       {},
       dnsNetworkObservation{kHomeNet, false},
       "",
       "ambiguous network identities"},
      {"no route of the adapter",
       {v4Route(6, "10.0.0.1")},
       {},
       dnsNetworkObservation{kHomeNet, false},
       "",
       "no unambiguous persisted route ownership"},
      {"adapter on another network",
       {v4Route(5, "10.0.0.1")},
       {},
       dnsNetworkObservation{kOtherNet, false},
       "",
       "current=\"{0f0e0d0c"},
      {"present network unreadable",
       {v4Route(5, "10.0.0.1")},
       {},
       std::nullopt,
       "",
       "identify legacy DNS interface 5 during recovery: interface 5 unreadable"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    leakState s;
    s.ipv4Blocked = true;
    s.gatewaysV4 = r.v4;
    s.gatewaysV6 = r.v6;
    s.ipv6Blocked = !r.v6.empty();
    interfaceDNS legacy = dnsRecord(5, "");
    s.dns = {legacy, dnsRecord(8, kOtherNet)};
    put(encodeLeakState(s));
    recoveryFakes fakes;
    if (r.present) fakes.networks[5] = *r.present;
    fakes.networks[8] = {kOtherNet, false};

    auto migrated = migrateLegacyDNSOwnershipForRecovery(fakes.ops().currentNetwork, s);
    if (*r.logged == 0) {
      EXPECT_TRUE(migrated.ok()) << migrated.error().message();
    } else {
      EXPECT_NE(migrated.error().message().find(r.logged), std::string::npos)
          << migrated.error().message();
    }

    ASSERT_FALSE(recoverLeakStateWith(run(), fakes.ops()));
    EXPECT_EQ(fakes.ipv4Calls.size(), 1u);  // routes restored whatever the DNS record
    ASSERT_EQ(fakes.dnsCalls.size(), 1u);
    ASSERT_EQ(fakes.dnsCalls[0].size(), 2u);
    EXPECT_EQ(fakes.dnsCalls[0][0].networkGUID, r.wantNetwork);
    EXPECT_EQ(fakes.dnsCalls[0][1].networkGUID, kOtherNet);  // not legacy: untouched
  }
}

// A gone adapter is released, legacy or not, and never reaches the DNS
// restore; an unreadable one does, so that its restore decides.
TEST_F(LeakRecovery, GoneAdaptersAreReleased) {
  leakState s;
  s.ipv4Blocked = true;
  s.gatewaysV4 = {v4Route(5, "10.0.0.1")};
  s.dns = {dnsRecord(5, ""), dnsRecord(6), dnsRecord(7)};
  put(encodeLeakState(s));
  recoveryFakes fakes;
  fakes.networks[5] = {"", true};
  fakes.networks[6] = {"", true};
  auto migrated = migrateLegacyDNSOwnershipForRecovery(fakes.ops().currentNetwork, s);
  EXPECT_NE(migrated.error().message().find(
                "legacy DNS interface 5 does not match persisted route network: "
                "route=\"{6b1f4c2e-0a55-4e1d-9d3c-1f2e3d4c5b6a}\" current=\"\""),
            std::string::npos)
      << migrated.error().message();
  ASSERT_FALSE(recoverLeakStateWith(run(), fakes.ops()));
  ASSERT_EQ(fakes.dnsCalls.size(), 1u);
  ASSERT_EQ(fakes.dnsCalls[0].size(), 1u);
  EXPECT_EQ(fakes.dnsCalls[0][0].luid, 7u);
  EXPECT_EQ(fakes.ipv4Calls.size(), 1u);
  std::string log = logText();
  EXPECT_NE(log.find("DNS recovery skipped; interface_luid=6 reason=interface_removed "
                     "ownership=released"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("legacy DNS recovery identity is not proven"), std::string::npos);
  EXPECT_FALSE(fs::exists(file()));
}

TEST(LeakRecoveryMigration, UnsupportedKindOnTheWayIsAFailure) {
  leakState s;
  defaultRouteV6 odd = v6Route(5, "fe80::1");
  odd.barrierKind = "odd";
  s.gatewaysV6 = {odd};
  auto got = persistedRouteNetworkGUIDForLUID(5, s);
  EXPECT_EQ(got.error().message(), "persisted IPv6 route has unsupported barrier kind \"odd\"");
  s.gatewaysV6 = {v6Route(5, "fe80::1", 0, "  ")};
  got = persistedRouteNetworkGUIDForLUID(5, s);
  EXPECT_EQ(got.error().message(), "persisted route for DNS interface 5 has no network identity");
}

}  // namespace
}  // namespace tessaline
