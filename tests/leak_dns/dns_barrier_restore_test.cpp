// The compare-and-set restore over a fake Windows: what each strength writes
// back, skips and reports, and the address comparisons it rests on.
#include <gtest/gtest.h>

#include "fake_dns_host.h"
#include "log_env.h"
#include "vpn/client/cmd/tessaline/netconfig/netconfig_windows.h"

namespace leakdnstest {
namespace {

using namespace tessaline;

// Appears in messages and log lines in decimal, as 1688849877041152; the second adapter's kLuid +
// 1 ends in 153.
constexpr uint64_t kLuid = 0x0006000001000000ull;
const char* kNet = "{11111111-0000-0000-0000-000000000001}";
const char* kOtherNet = "{11111111-0000-0000-0000-000000000002}";
const char* kIf = "{22222222-0000-0000-0000-000000000001}";

// An adapter with the barrier in place in both families. The DHCP server is covered by the static
// value and shows again as soon as that is cleared.
fakeAdapter barredAdapter() {
  fakeAdapter a;
  a.luid = kLuid;
  a.interfaceGUID = kIf;
  a.network = kNet;
  a.static4 = ips({"127.0.0.2"});
  a.static6 = ips({"::1"});
  a.dhcp4 = ips({"192.168.1.1"});
  return a;
}

interfaceDNS barrierRecord() {
  interfaceDNS r;
  r.luid = kLuid;
  r.networkGUID = kNet;
  r.interfaceGUID = kIf;
  r.servers = ips({"192.168.1.1"});
  r.blockedServers = ips({"127.0.0.2", "::1"});
  r.automaticIPv4 = true;
  r.automaticIPv6 = true;
  return r;
}

class dnsRestoreTest : public logTest {};

TEST(dnsAddressLists, FamiliesCompareAsSetsWithMappedFormsAsIPv4) {
  EXPECT_TRUE(sameDNSFamily(ips({"1.1.1.1", "2.2.2.2", "1.1.1.1"}),
                            ips({"2.2.2.2", "::ffff:1.1.1.1"}), true));
  EXPECT_FALSE(sameDNSFamily(ips({"1.1.1.1"}), ips({"1.1.1.1", "2.2.2.2"}), true));
  EXPECT_TRUE(sameDNSFamily(ips({"1.1.1.1"}), ips({"::1", "2.2.2.2"}), false) == false);
  // Neither list has an IPv6 address, and two empty families are equal; the IPv4 entry isn't
  // looked at.
  EXPECT_TRUE(sameDNSFamily({}, ips({"9.9.9.9"}), false));
  // The scope is part of the address: the same link-local address on zones 2 and 3 is two
  // different servers.
  EXPECT_FALSE(sameDNSFamily(ips({"fe80::1%2"}), ips({"fe80::1%3"}), false));
  EXPECT_EQ(dnsWithoutOwnedServers(ips({"::ffff:8.8.8.8", "127.0.0.2", "8.8.8.8", "::1"}),
                                   ips({"::ffff:127.0.0.2", "::1"})),
            ips({"8.8.8.8", "8.8.8.8"}));
  std::vector<interfaceDNS> recs = {barrierRecord(), barrierRecord()};
  recs[1].blockedServers = ips({"127.0.0.2"});
  // Both records match the adapter and network, and the result is the second one's list. The
  // leading blank in the GUID must not prevent the match.
  EXPECT_EQ(blockedDNSServersForNetwork(recs, kLuid, " {11111111-0000-0000-0000-000000000001}"),
            ips({"127.0.0.2"}));
  EXPECT_TRUE(blockedDNSServersForNetwork(recs, kLuid, kOtherNet).empty());
  EXPECT_TRUE(blockedDNSServersForNetwork(recs, 7, kNet).empty());
}

// Each row: the adapter as Windows shows it at the restore, the record, and
// what the lenient and the strict restore do with it.
TEST_F(dnsRestoreTest, LenientAndStrictCompareAndSet) {
  // setup breaks the match between adapter and record in one way. writes is the exact sequence
  // expected from both strengths: LUID, family (2 for IPv4, 23 for IPv6) and servers, where an
  // empty list means back to automatic.
  struct row {
    const char* name;
    std::function<void(fakeAdapter&, interfaceDNS&)> setup;
    std::vector<dnsWrite> writes;
    const char* lenientError;  // part of the message, null for none
    const char* strictError;
    const char* logLine;
  } rows[] = {
      {"exact barrier, automatic",
       [](fakeAdapter&, interfaceDNS&) {},
       {{kLuid, 2, {}}, {kLuid, 23, {}}},
       nullptr,
       nullptr,
       nullptr},
      {"exact barrier, static servers come back",
       [](fakeAdapter&, interfaceDNS& r) {
         r.automaticIPv4 = false;
         // One list holds the servers of both families; the restore has to split it, so each write
         // carries only addresses of its own family.
         r.servers = ips({"9.9.9.9", "2001:db8::53"});
         r.automaticIPv6 = false;
       },
       {{kLuid, 2, ips({"9.9.9.9"})}, {kLuid, 23, ips({"2001:db8::53"})}},
       nullptr,
       nullptr,
       nullptr},
      {"user set 8.8.8.8 meanwhile",
       [](fakeAdapter& a, interfaceDNS&) { a.static4 = ips({"8.8.8.8"}); },
       {{kLuid, 23, {}}},
       nullptr,
       nullptr,
       "family=ipv4 reason=current_dns_not_owned ownership=compare_and_set"},
      {"record bars IPv4 only",
       [](fakeAdapter&, interfaceDNS& r) { r.blockedServers = ips({"127.0.0.2"}); },
       {{kLuid, 2, {}}},
       nullptr,
       nullptr,
       nullptr},
      {"adapter removed",
       [](fakeAdapter& a, interfaceDNS&) { a.gone = true; },
       {},
       nullptr,
       nullptr,
       "reason=interface_removed ownership=released"},
      {"other network, exact barrier on the same adapter",
       [](fakeAdapter& a, interfaceDNS&) { a.network = kOtherNet; },
       {{kLuid, 2, {}}, {kLuid, 23, {}}},
       nullptr,
       nullptr,
       "reason=network_identity_changed recorded_network"},
      {"other network, IPv4 taken over by someone else",
       [](fakeAdapter& a, interfaceDNS&) {
         a.network = kOtherNet;
         a.static4 = ips({"10.9.9.9"});
       },
       {{kLuid, 23, {}}},
       nullptr,
       nullptr,
       "family=ipv4 reason=current_dns_not_owned ownership=released"},
      {"unknown network, exact barrier",
       [](fakeAdapter& a, interfaceDNS&) { a.network = ""; },
       {{kLuid, 2, {}}, {kLuid, 23, {}}},
       nullptr,
       nullptr,
       "ownership=exact_barrier_only"},
      {"legacy record without network, exact barrier",
       [](fakeAdapter&, interfaceDNS& r) {
         // A record with no identities at all can still be restored, because the adapter shows
         // exactly the barrier's servers.
         r.networkGUID = "";
         r.interfaceGUID = "";
       },
       {{kLuid, 2, {}}, {kLuid, 23, {}}},
       nullptr,
       nullptr,
       "reason=legacy_state_missing_network_identity"},
      {"LUID now names another adapter",
       [](fakeAdapter& a, interfaceDNS&) {
         // The servers shown still look like the barrier, but the interface GUID differs too, so
         // this is another adapter under a reused LUID. Nothing may be written to it.
         a.network = kOtherNet;
         a.interfaceGUID = "{33333333-0000-0000-0000-000000000009}";
       },
       {},
       nullptr,
       nullptr,
       "reason=interface_identity_changed"},
      {"hidden IPv6 barrier in the registry",
       [](fakeAdapter& a, interfaceDNS&) { a.hide6 = true; },
       {{kLuid, 2, {}}, {kLuid, 23, {}}},
       nullptr,
       nullptr,
       "hidden physical DNS barrier found; interface_luid=1688849877041152 family=23"},
  };
  for (const auto& r : rows) {
    for (bool strict : {false, true}) {
      SCOPED_TRACE(std::string(r.name) + (strict ? " (strict)" : " (lenient)"));
      // The log outlives a single run, so without this a line from an earlier row or strength
      // could satisfy the check below.
      std::filesystem::remove(dir_ / "appdata" / "diagnostic.log");
      // A new host for each run, because the restore changes the adapter and adds to host.writes.
      fakeDNSHost host;
      host.adapters = {barredAdapter()};
      interfaceDNS rec = barrierRecord();
      r.setup(host.adapters[0], rec);
      base::Error err = restoreOtherDNSCheckedWith({rec}, host.restoreOps(strict));
      const char* want = strict ? r.strictError : r.lenientError;
      if (want) {
        EXPECT_NE(err.message().find(want), std::string::npos) << err.message();
      } else {
        EXPECT_FALSE(err) << err.message();
      }
      // Compares the order as well as the content: IPv4 is written before IPv6.
      EXPECT_EQ(host.writes, r.writes);
      if (r.logLine) {
        EXPECT_TRUE(logged(r.logLine)) << logText();
      }
    }
  }
}

TEST_F(dnsRestoreTest, NetworkChangeBetweenCheckAndWriteReleasesOrFails) {
  for (bool strict : {false, true}) {
    fakeDNSHost host;
    host.adapters = {barredAdapter()};
    // The first read proves the network; the one right before the write sees a new one.
    host.beforeNetworkRead = [](fakeDNSHost& h, int n) {
      if (n == 2) h.adapters[0].network = kOtherNet;
    };
    base::Error err = restoreOtherDNSCheckedWith({barrierRecord()}, host.restoreOps(strict));
    // The guard has to stop both strengths before anything is written. They differ only in the
    // outcome: lenient gives up its claim and succeeds, strict returns an error.
    EXPECT_TRUE(host.writes.empty());
    EXPECT_TRUE(logged("reason=network_identity_changed_during_restore"));
    if (strict) {
      EXPECT_NE(err.message().find("DNS recovery interface 1688849877041152 network changed "
                                   "during restore"),
                std::string::npos)
          << err.message();
    } else {
      EXPECT_FALSE(err) << err.message();
    }
  }
}

TEST_F(dnsRestoreTest, HiddenBarrierThatStaysIsAnUnfinishedCleanUp) {
  fakeDNSHost host;
  host.adapters = {barredAdapter()};
  host.adapters[0].hide6 = true;
  // Writes report success but change nothing. For a hidden family the adapter's server list can't
  // reveal that, so the restore has to read the static value again after writing.
  host.writesTakeNoEffect = true;
  base::Error err = restoreOtherDNSCheckedWith({barrierRecord()}, host.restoreOps());
  EXPECT_TRUE(base::is(err, errTunnelCleanupIncomplete)) << err.message();
  EXPECT_NE(err.message().find("hidden DNS restoration postcondition failed on interface "
                               "1688849877041152 family 23"),
            std::string::npos);
}

TEST_F(dnsRestoreTest, OneBrokenRecordNeverKeepsTheOthersBarred) {
  fakeDNSHost host;
  fakeAdapter second = barredAdapter();
  second.luid = kLuid + 1;
  host.adapters = {barredAdapter(), second};
  // Only IPv4 on the first adapter fails. Its IPv6 half and the whole second adapter must still be
  // restored, and the error is returned at the end.
  host.failWrite[{kLuid, 2}] = base::winError(5);
  interfaceDNS rec2 = barrierRecord();
  rec2.luid = kLuid + 1;
  // The same LUID twice: the second finds the barrier gone and writes nothing.
  base::Error err = restoreOtherDNSCheckedWith({barrierRecord(), rec2, rec2}, host.restoreOps());
  EXPECT_NE(err.message().find("IPv4 DNS интерфейса 1688849877041152: "), std::string::npos)
      << err.message();
  // The failed write isn't in the list, and the repeated record adds nothing because the first
  // pass over that adapter already cleared both families.
  std::vector<dnsWrite> want = {{kLuid, 23, {}}, {kLuid + 1, 2, {}}, {kLuid + 1, 23, {}}};
  EXPECT_EQ(host.writes, want);
  EXPECT_TRUE(logged("interface_luid=1688849877041153 family=ipv4 reason=current_dns_not_owned"));

  fakeDNSHost broken;
  broken.adapters = {barredAdapter()};
  // When the network can't be read, ownership is undecided. That is reported as an error and not
  // treated as a changed network.
  broken.networkReadError = base::winError(5);
  err = restoreOtherDNSCheckedWith({barrierRecord()}, broken.restoreOps());
  EXPECT_NE(err.message().find("DNS interface 1688849877041152 ownership check: "),
            std::string::npos);
  EXPECT_FALSE(restoreOtherDNSCheckedWith({}, broken.restoreOps()));
  // The single read belongs to the call before: an empty record list returns success without
  // asking for the network.
  EXPECT_EQ(broken.networkReads, 1);

  // Missing operations are refused before the records are looked at, so even an empty list fails
  // here.
  dnsRestoreOps none;
  EXPECT_NE(restoreOtherDNSCheckedWith({}, none).message().find("operations are incomplete"),
            std::string::npos);
}

TEST(dnsExposure, AnyServerOutsideTheRecordedBarrierExposes) {
  fakeDNSHost host;
  fakeAdapter tunnel;
  tunnel.luid = 99;
  tunnel.network = kNet;
  // This server is in no record and would count as exposed; only the excluded LUID 99 keeps the
  // tunnel out of the check.
  tunnel.static4 = ips({"10.255.255.10"});
  host.adapters = {barredAdapter(), tunnel};
  // The second operation looks the servers up on the host at call time, so the same ops see each
  // later change to the adapters.
  auto ops = dnsExposureOps{host.barrierOps().adapters,
                            [&](interfaceLUID l) { return host.servers(l.value()); }};
  auto exposed = otherDNSExposedWith({99}, {barrierRecord()}, ops);
  ASSERT_TRUE(exposed.ok());
  EXPECT_FALSE(*exposed);
  host.adapters[0].static4.clear();  // the barrier was lost: the router's DNS shows
  exposed = otherDNSExposedWith({99}, {barrierRecord()}, ops);
  ASSERT_TRUE(exposed.ok());
  EXPECT_TRUE(*exposed);
  host.adapters[0] = barredAdapter();
  host.adapters[0].network = kOtherNet;  // a record of another network proves nothing
  EXPECT_TRUE(*otherDNSExposedWith({99}, {barrierRecord()}, ops));
}

}  // namespace
}  // namespace leakdnstest
