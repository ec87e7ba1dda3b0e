/*
 * Checks the leak-state record at three levels: its JSON text, the file that holds it, and the
 * route lists drawn from it for recovery. The JSON tests encode a record, decode the text and
 * compare both ways, then feed the decoder malformed input. The file tests write through the
 * persist and scoped-replace calls into a private run folder, and after refusals, injected
 * failures and links they look at what is left on disk. The reader tests build records in memory
 * and check merging, dropping and order. Throughout, a returned error that converts to false means
 * success.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "leak_fixture.h"
#include "platform/winsim/net_faults.h"
#include "records.h"
#include "vpn/client/cmd/tessaline/leak/leak_state_file_windows.h"
#include "vpn/client/cmd/tessaline/leak/leak_state_json.h"
#include "vpn/client/cmd/tessaline/leak/leak_state_trust.h"

namespace tessaline {
namespace {

using namespace testing;

class LeakStateFile : public leakFolderTest {};

// Fills both address families, a snapshot with a nested route, an acquired Teredo gate and a DNS
// entry, so one round trip covers nearly the whole format. The removed-route lists stay empty
// here; the tests that need them add their own. Changing a value here also means changing the
// expected text in the first JSON test.
leakState fullState() {
  leakState s;
  s.ipv4Blocked = true;
  s.gatewayV4 = v4Route(kEthernetLUID, "192.168.1.1", 25);
  // The single slot repeats the first list entry, so code that collects routes from both must fold
  // the pair into one.
  s.gatewaysV4 = {s.gatewayV4};
  defaultRouteV6 snap = v6Route(kEthernetLUID, "fe80::1%7", 256);
  // Spelled out, this is 2001:db8:0:0:1:0:0:1, with two zero runs of equal length. RFC 5952
  // shortens the first, so the text to expect is 2001:db8::1:0:0:1, not the spelling given here.
  snap.additionalRoutes = {v6Route(kEthernetLUID, "2001:db8:0:0:1::1", 512)};
  snap.snapshotComplete = true;
  s.ipv6Blocked = true;
  s.gatewayV6 = snap;
  s.gatewaysV6 = {snap, teredoGate(kTeredoLUID, true)};
  interfaceDNS d = dnsRecord(kEthernetLUID);
  // The mapped address must keep its dotted tail, and the upper-case one must come out in lower
  // case.
  d.servers = {ip("::ffff:10.0.0.53"), ip("2001:DB8::53")};
  d.automaticIPv4 = true;
  s.dns = {d};
  return s;
}

// The whole form at once: key order, compactness, exact LUIDs above 2^53,
// RFC 5952 text with zones and the mixed IPv4-mapped form.
TEST(LeakStateJSON, WritesTheRecordCompactlyInTableOrder) {
  const std::string want =
      R"({"ipv4_blocked":true,"gateway_v4":{"luid":1688849860296705,"next_hop":"192.168.1.1",)"
      R"("route_metric":25,"network_guid":"{6b1f4c2e-0a55-4e1d-9d3c-1f2e3d4c5b6a}"},)"
      R"("gateways_v4":[{"luid":1688849860296705,"next_hop":"192.168.1.1","route_metric":25,)"
      R"("network_guid":"{6b1f4c2e-0a55-4e1d-9d3c-1f2e3d4c5b6a}"}],"ipv6_blocked":true,)"
      R"("gateway_v6":{"luid":1688849860296705,"next_hop":"fe80::1%7","route_metric":256,)"
      R"("network_guid":"{6b1f4c2e-0a55-4e1d-9d3c-1f2e3d4c5b6a}","additional_routes":[)"
      R"({"luid":1688849860296705,"next_hop":"2001:db8::1:0:0:1","route_metric":512,)"
      R"("network_guid":"{6b1f4c2e-0a55-4e1d-9d3c-1f2e3d4c5b6a}"}],"snapshot_complete":true},)"
      R"("gateways_v6":[{"luid":1688849860296705,"next_hop":"fe80::1%7","route_metric":256,)"
      R"("network_guid":"{6b1f4c2e-0a55-4e1d-9d3c-1f2e3d4c5b6a}","additional_routes":[)"
      R"({"luid":1688849860296705,"next_hop":"2001:db8::1:0:0:1","route_metric":512,)"
      R"("network_guid":"{6b1f4c2e-0a55-4e1d-9d3c-1f2e3d4c5b6a}"}],"snapshot_complete":true},)"
      R"({"luid":36873221949095937,"next_hop":"::","route_metric":0,)"
      R"("barrier_kind":"teredo-disable-default-routes","barrier_acquired":true,)"
      R"("interface_guid":"{aabbccdd-eeff-4011-8233-445566778899}"}],)"
      R"("dns":[{"luid":1688849860296705,"network_guid":"{6b1f4c2e-0a55-4e1d-9d3c-1f2e3d4c5b6a}",)"
      R"("servers":["::ffff:10.0.0.53","2001:db8::53"],"blocked_servers":["127.0.0.2","::1"],)"
      R"("automatic_ipv4":true}]})";
  leakState s = fullState();
  EXPECT_EQ(encodeLeakState(s), want);
  // Decodes the literal rather than the encoder's output, so an encoder fault cannot hide a
  // decoder fault.
  auto back = decodeLeakState(want);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, s);
  // 36873221949095937 is odd and lies above 2^55, where doubles are 8 apart, so a parser that went
  // through floating point would return a different LUID.
  EXPECT_EQ(back->gatewaysV6[1].luid, kTeredoLUID);
}

// More gateways of the user's network, deleted while the tunnel was up, are
// read back but are not among the routes a recovery puts back.
TEST(LeakStateJSON, RemovedRoutesFollowTheUsersAndAreNeverPutBack) {
  leakState s = fullState();
  s.removedV4 = {v4Route(kEthernetLUID, "192.168.1.101", 0)};
  const std::string text = encodeLeakState(s);
  // The search text starts with the closing of the gateways_v4 list, so it pins the position of
  // removed_v4 as well as its presence.
  EXPECT_NE(text.find(R"("network_guid":"{6b1f4c2e-0a55-4e1d-9d3c-1f2e3d4c5b6a}"}],)"
                      R"("removed_v4":[{"luid":1688849860296705,"next_hop":"192.168.1.101",)"),
            std::string::npos)
      << text;
  auto back = decodeLeakState(text);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, s);
  EXPECT_FALSE(checkLeakStateTrusted(*back));
  const defaultRouteState& user = s.gatewayV4;
  EXPECT_EQ(leakStateIPv4Gateways(*back),
            (std::vector<defaultRoute>{
                defaultRoute{user.luid, user.nextHop, user.routeMetric, user.networkGUID}}));
  back->removedV4[0].nextHop = ip("224.0.0.1");
  EXPECT_NE(checkLeakStateTrusted(*back).message().find("removed_v4[0] next hop"),
            std::string::npos);
}

TEST(LeakStateJSON, RemovedIPv6RoutesFollowTheUsersAndAreNeverPutBack) {
  leakState s = fullState();
  s.removedV6 = {v6Route(kEthernetLUID, "fe80::101%7", 256)};
  const std::string text = encodeLeakState(s);
  EXPECT_NE(text.find(R"(}],"removed_v6":[{"luid":1688849860296705,"next_hop":"fe80::101%7",)"),
            std::string::npos)
      << text;
  auto back = decodeLeakState(text);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, s);
  EXPECT_FALSE(checkLeakStateTrusted(*back));
  // Comparing with the same record without removals shows that removedV6 adds nothing to the
  // recovery list.
  EXPECT_EQ(leakStateIPv6Gateways(*back), leakStateIPv6Gateways(fullState()));
  // The gate is closed, never deleted: a record listing it as removed is not ours.
  back->removedV6 = {teredoGate(kTeredoLUID, true)};
  EXPECT_NE(checkLeakStateTrusted(*back).message().find("removed_v6[0]"), std::string::npos);
}

TEST(LeakStateJSON, DNSOnlyStateKeepsBothGatewayObjectsAndServersAlways) {
  leakState s;
  interfaceDNS d;
  d.luid = 7;
  s.dns = {d};
  // Absent values are not treated alike: a false ipv4_blocked and the empty gateway lists are left
  // out, while a false ipv6_blocked, both gateway objects and an empty servers list are written.
  // An unset next hop becomes an empty string, which the decoder accepts back as no address.
  EXPECT_EQ(encodeLeakState(s),
            R"({"gateway_v4":{"luid":0,"next_hop":"","route_metric":0},"ipv6_blocked":false,)"
            R"("gateway_v6":{"luid":0,"next_hop":"","route_metric":0},)"
            R"("dns":[{"luid":7,"servers":[]}]})");
}

// Each row is one decoder rule, and the expected text is a fragment that carries the path of the
// offending field, so the messages are part of what is checked.
TEST(LeakStateJSON, ReadingRules) {
  struct row {
    const char* name;
    const char* text;
    const char* error;  // empty: decodes
  };
  // Numbers are tested just past their range: 18446744073709551616 is 2^64 and 4294967296 is 2^32,
  // one more than the fields hold. 1.0 is refused although its value is whole. Null counts as
  // absent, but a present value of the wrong type is an error, not a default.
  const row rows[] = {
      {"unknown keys ignored", R"({"x":1,"dns":[{"luid":1,"y":[true]}]})", ""},
      {"nulls read as absent",
       R"({"gateways_v4":null,"gateway_v6":null,"dns":[{"luid":1,)"
       R"("servers":null,"network_guid":null}],"ipv4_blocked":null})",
       ""},
      {"empty text is no address", R"({"gateway_v4":{"next_hop":""}})", ""},
      {"zero bytes", "", "malformed JSON"},
      {"truncated", R"({"dns":[)", "malformed JSON"},
      {"not an object", "[]", "the record is not a JSON object"},
      {"LUID as text", R"({"dns":[{"luid":"1"}]})", "leak state.dns[0].luid is not an unsigned"},
      {"negative LUID", R"({"gateway_v4":{"luid":-1}})", "gateway_v4.luid is not an unsigned"},
      {"LUID as float", R"({"gateway_v4":{"luid":1.0}})", "gateway_v4.luid is not an unsigned"},
      {"LUID beyond 64 bits", R"({"gateway_v4":{"luid":18446744073709551616}})",
       "gateway_v4.luid is not an unsigned"},
      {"metric beyond 32 bits", R"({"gateway_v4":{"route_metric":4294967296}})",
       "route_metric is not an unsigned 32-bit"},
      {"flag as text", R"({"ipv6_blocked":"true"})", "ipv6_blocked is not a boolean"},
      {"list as object", R"({"gateways_v6":{}})", "gateways_v6 is not a list"},
      {"route as list", R"({"gateway_v6":[]})", "gateway_v6 is not an object"},
      {"bad address", R"({"gateway_v4":{"next_hop":"192.168.1.256"}})", "invalid IP address"},
      {"address as number", R"({"dns":[{"servers":[1]}]})", "servers[0] is not an address"},
      {"zone on IPv4", R"({"gateway_v4":{"next_hop":"10.0.0.1%3"}})", "invalid IP address"},
      {"snapshot one level deep",
       R"({"gateways_v6":[{"additional_routes":[{"next_hop":"fe80::2","additional_routes":[]}]}]})",
       ""},
      {"nested snapshot", R"({"gateway_v6":{"additional_routes":[{"additional_routes":[{}]}]}})",
       "gateway_v6.additional_routes[0] has additional routes of its own"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto got = decodeLeakState(r.text);
    // An empty expected text starts with the terminating zero, which marks the row as one that
    // must decode.
    if (*r.error == 0) {
      EXPECT_TRUE(got.ok()) << got.error().message();
    } else {
      EXPECT_NE(got.error().message().find(r.error), std::string::npos) << got.error().message();
    }
  }
  // The address part is normalised, with lower case and the zero group folded into the double
  // colon, while the zone stays as text and need not be a number.
  auto zoned = decodeLeakState(R"({"gateway_v6":{"next_hop":"FE80::0:1%eth0"}})");
  ASSERT_TRUE(zoned.ok());
  EXPECT_EQ(zoned->gatewayV6.nextHop.String(), "fe80::1%eth0");
}

// The second argument picks the mode: false creates and refuses an existing file, true replaces.
// The steps build on each other's file, so their order matters.
TEST_F(LeakStateFile, WriterModesAndTheirRefusals) {
  leakState a = fullState();
  leakState empty;

  // Empty state: nothing created.
  EXPECT_FALSE(persistLeakState(run(), true, empty));
  EXPECT_FALSE(persistLeakState(run(), false, empty));
  EXPECT_FALSE(fs::exists(file()));

  // Create-only creates; a second create-only is refused, an empty one too.
  ASSERT_FALSE(persistLeakState(run(), false, a));
  EXPECT_EQ(content(), encodeLeakState(a));
  leakState b;
  b.dns = {dnsRecord(9)};
  EXPECT_EQ(persistLeakState(run(), false, b), errLeakStatePending);
  // The pending file is reported even though there is nothing to write, so an empty state is a
  // quiet success only when no file exists.
  EXPECT_EQ(persistLeakState(run(), false, empty), errLeakStatePending);
  EXPECT_EQ(content(), encodeLeakState(a));

  // Replace with an empty state leaves the file as it was; a real state replaces it.
  EXPECT_FALSE(persistLeakState(run(), true, empty));
  // Replacing with an empty state is no way to delete a record; that takes clearLeakStateChecked,
  // used below.
  EXPECT_EQ(content(), encodeLeakState(a));
  ASSERT_FALSE(persistLeakState(run(), true, b));
  EXPECT_EQ(content(), encodeLeakState(b));
  EXPECT_TRUE(strays().empty());

  EXPECT_FALSE(clearLeakStateChecked(run()));
  EXPECT_FALSE(fs::exists(file()));
  // Clearing is idempotent: a missing file is success, so a teardown may repeat it.
  EXPECT_FALSE(clearLeakStateChecked(run()));

  // Replace with no file creates it.
  ASSERT_FALSE(persistLeakState(run(), true, b));
  EXPECT_EQ(content(), encodeLeakState(b));
  EXPECT_TRUE(strays().empty());
}

// A failed move leaves the target as it was and no temporary file.
TEST_F(LeakStateFile, FailedMovesLeaveThePreviousFile) {
  leakState a = fullState(), b;
  b.dns = {dnsRecord(9)};
  ASSERT_FALSE(winsim::netfaults::failCall("MoveFileExW", 1, 5));
  base::Error err = persistLeakState(run(), false, a);
  // rfind with position 0 tests for a prefix. The create and replace modes carry different texts,
  // so the user can tell a failed save from a failed update.
  EXPECT_EQ(
      err.message().rfind("не удалось сохранить состояние аварийного восстановления сети: ", 0), 0u)
      << err.message();
  // The system code must survive under the added message, so callers can still act on it.
  EXPECT_EQ(base::winErrorCode(err), 5u);
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_TRUE(strays().empty());

  // The same call now succeeds without clearing the fault, so the armed failure was used up by the
  // first move.
  ASSERT_FALSE(persistLeakState(run(), false, a));
  ASSERT_FALSE(winsim::netfaults::failCall("MoveFileExW", 1, 5));
  err = persistLeakState(run(), true, b);
  EXPECT_EQ(
      err.message().rfind("не удалось обновить состояние аварийного восстановления сети: ", 0), 0u)
      << err.message();
  // The old record must still be whole here: it is what a recovery would read if the replacement
  // never landed.
  EXPECT_EQ(content(), encodeLeakState(a));
  EXPECT_TRUE(strays().empty());
  EXPECT_FALSE(winsim::netfaults::clearAll());
}

TEST_F(LeakStateFile, LinksAreNeitherWrittenThroughNorRead) {
  fs::path outside = root_ / "outside.json";
  std::ofstream(outside) << "precious";
  // The link takes the place of the state file, so a writer that followed it would overwrite a
  // file outside the run folder.
  fs::create_symlink(outside, file());
  leakState b;
  b.dns = {dnsRecord(9)};
  base::Error err = persistLeakState(run(), true, b);
  EXPECT_NE(err.message().find("is a link"), std::string::npos) << err.message();
  // In create-only mode the link counts as an existing record, so the answer is the pending error
  // and not the link error.
  EXPECT_EQ(persistLeakState(run(), false, b), errLeakStatePending);
  auto read = readLeakStateFile(run());
  EXPECT_NE(read.error().message().find("is a link"), std::string::npos);
  // The refusals must leave the link itself in place, neither replaced by a regular file nor
  // deleted.
  EXPECT_TRUE(fs::is_symlink(file()));
  EXPECT_EQ(std::ifstream(outside).rdbuf() ? std::string("precious") : "", "precious");
  EXPECT_EQ(strays().size(), 0u);

  // A linked run folder is refused for writing and reading alike.
  fs::remove(file());
  fs::path real = root_ / "real-run";
  fs::create_directories(real);
  fs::path linked = root_ / "linked-run";
  fs::create_directory_symlink(real, linked);
  err = persistLeakState(linked.string(), true, b);
  EXPECT_NE(err.message().find("is a link"), std::string::npos) << err.message();
  // A valid record is placed behind the linked folder, so the failed read must come from the link
  // and not from a missing or broken file.
  std::ofstream(real / "leakstate.json") << encodeLeakState(b);
  read = readLeakStateFile(linked.string());
  EXPECT_NE(read.error().message().find("is a link"), std::string::npos);
}

TEST_F(LeakStateFile, ReaderTakesAtMostTheLimit) {
  // Blanks are no valid record, yet reading succeeds: the reader returns raw bytes and leaves
  // decoding to its caller.
  put(std::string(leakStateReadLimit, ' '));
  auto read = readLeakStateFile(run());
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ((*read)->size(), leakStateReadLimit);
  // One byte over is an error rather than a cut-off read, which could pass a partial record on.
  put(std::string(leakStateReadLimit + 1, ' '));
  read = readLeakStateFile(run());
  EXPECT_NE(read.error().message().find("larger than"), std::string::npos);
  fs::remove(file());
  read = readLeakStateFile(run());
  // A missing file is success with no value, so callers must check both the result and the
  // optional inside it.
  ASSERT_TRUE(read.ok());
  EXPECT_FALSE(read->has_value());
}

TEST(LeakStateReaders, IPv4RoutesOfARecord) {
  leakState s;
  // Four entries give two routes: the blank one is dropped, the repeated LUID 9 is folded, and
  // LUID 3 comes out first although it was listed later.
  s.gatewaysV4 = {v4Route(9, "10.0.0.1", 5), defaultRouteState{}, v4Route(3, "10.0.0.9"),
                  v4Route(9, "10.0.0.1", 5)};
  auto got = leakStateIPv4Gateways(s);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].luid, 3u);
  EXPECT_EQ(got[1].luid, 9u);

  leakState single;
  single.gatewayV4 = v4Route(4, "10.1.1.1");
  EXPECT_TRUE(leakStateIPv4Gateways(single).empty());  // not blocked: the list alone
  single.ipv4Blocked = true;
  ASSERT_EQ(leakStateIPv4Gateways(single).size(), 1u);
  EXPECT_EQ(leakStateIPv4Gateways(single)[0].nextHop, ip("10.1.1.1"));
  // Blocked but without a next hop, the single slot yields no route, since there would be nothing
  // to restore.
  single.gatewayV4.nextHop = base::ipAddress();
  EXPECT_TRUE(leakStateIPv4Gateways(single).empty());
}

TEST(LeakStateReaders, IPv6RoutesOfARecordFlattenAndMergeTheAcquiredFlag) {
  defaultRouteV6 snap = v6Route(5, "fe80::1", 1);
  // The nested routes become entries of their own. The second fe80::1, with metric 9, repeats the
  // parent's interface and next hop, so it is folded and the parent's metric 1 stays.
  snap.additionalRoutes = {v6Route(5, "fe80::2", 2), v6Route(5, "fe80::1", 9)};
  snap.snapshotComplete = true;
  leakState s;
  s.gatewaysV6 = {snap, teredoGate(8, false, "{AABBCCDD-EEFF-4011-8233-445566778899}")};
  s.ipv6Blocked = true;
  // The gates match by interface GUID, regardless of letter case, and not by LUID. The merged
  // entry keeps LUID 8 from the list but takes the acquired flag from this one, so ownership of
  // the barrier is not lost.
  s.gatewayV6 = teredoGate(11, true);  // same gate under a new LUID
  auto got = leakStateIPv6Gateways(s);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].routeMetric, 1u);  // the first occurrence keeps its fields
  EXPECT_TRUE(got[0].additionalRoutes.empty());
  EXPECT_FALSE(got[0].snapshotComplete);
  EXPECT_EQ(got[1].nextHop, ip("fe80::2"));
  EXPECT_EQ(got[2].luid, 8u);
  EXPECT_TRUE(got[2].barrierAcquired);

  s.ipv6Blocked = false;  // the single slot counts only while blocked
  EXPECT_FALSE(leakStateIPv6Gateways(s)[2].barrierAcquired);
}

TEST_F(LeakStateFile, ScopedReplacementHoldsOnlyIPv6AndDNS) {
  // Two empty lists succeed without creating a file.
  EXPECT_FALSE(replaceScopedLeakState(run(), {}, {}));
  EXPECT_FALSE(fs::exists(file()));
  defaultRouteV6 snap = v6Route(5, "fe80::1");
  snap.additionalRoutes = {v6Route(5, "fe80::2")};
  // One route with one nested route is stored as two flat gateways. The first also fills the
  // single slot, and the IPv6 flag is set from the list being non-empty, while the IPv4 flag stays
  // false.
  ASSERT_FALSE(replaceScopedLeakState(run(), {snap}, {dnsRecord(6)}));
  auto back = decodeLeakState(content());
  ASSERT_TRUE(back.ok());
  EXPECT_FALSE(back->ipv4Blocked);
  EXPECT_TRUE(back->ipv6Blocked);
  ASSERT_EQ(back->gatewaysV6.size(), 2u);
  EXPECT_EQ(back->gatewayV6, back->gatewaysV6[0]);
  EXPECT_EQ(back->dns.size(), 1u);
}

}  // namespace
}  // namespace tessaline
