// The barrier's plan, apply and verification over a fake Windows.
#include <gtest/gtest.h>

#include "fake_dns_host.h"
#include "log_env.h"
#include "vpn/client/cmd/tessaline/netconfig/netconfig_windows.h"

namespace leakdnstest {
namespace {

using namespace tessaline;

// Two network identities for the same adapter. A record counts as proof only on the network it was
// made on, so switching from A to B makes it stale.
const char* kNetA = "{aaaaaaaa-0000-0000-0000-000000000001}";
const char* kNetB = "{aaaaaaaa-0000-0000-0000-000000000002}";

// An IPv4-only adapter that is up and has two DHCP servers; tests change single fields from there.
// The interface type 71 (Wi-Fi) and the default LUID 71 are independent values that happen to be
// equal. The LUID also goes into the GUID, so adapters with different LUIDs have different
// identities.
fakeAdapter wifi(uint64_t luid = 71) {
  fakeAdapter a;
  a.luid = luid;
  a.ifType = 71;
  a.interfaceGUID = "{bbbbbbbb-0000-0000-0000-0000000000" + std::to_string(luid) + "}";
  a.network = kNetA;
  a.has6 = false;
  a.dhcp4 = ips({"192.168.1.1", "192.168.1.2"});
  return a;
}

class dnsPlanTest : public logTest {
 protected:
  // Takes the excluded LUIDs as plain integers and returns the plan's error untouched, so tests
  // can check the refusal itself.
  base::Result<std::vector<interfaceDNS>> plan(const std::vector<interfaceDNS>& previous = {},
                                               std::set<uint64_t> excluded = {}) {
    return planOtherDNSExceptWithServersWith(
        std::set<interfaceLUID>(excluded.begin(), excluded.end()), {}, previous, host.barrierOps());
  }
  // Plans and applies on the fake; the records applied.
  std::vector<interfaceDNS> barrier(const std::vector<interfaceDNS>& previous = {}) {
    auto p = plan(previous);
    EXPECT_TRUE(p.ok()) << p.error().message();
    // A failed plan has already been reported as a test failure; the empty fallback then applies
    // nothing instead of reading a value that isn't there.
    auto applied = applyDNSBarrierPlanWith(p.valueOr({}), host.barrierOps());
    EXPECT_TRUE(applied.ok()) << applied.error().message();
    return applied.valueOr({});
  }
  fakeDNSHost host;
};

TEST_F(dnsPlanTest, FirstPlanRecordsWhatToPutBack) {
  // want is compared as a whole record: LUID, network, servers to put back, servers written by the
  // barrier, the automatic flags for IPv4 and IPv6, and the interface GUID. A null logLine means
  // the log isn't checked.
  struct row {
    const char* name;
    fakeAdapter adapter;
    interfaceDNS want;
    const char* logLine;
  };
  fakeAdapter dhcpOnly = wifi();
  // The adapter has no IPv6 interface but does show an IPv6 server. That alone is enough for the
  // plan to bar IPv6 too, so ::1 joins 127.0.0.2.
  fakeAdapter v6ServerNoV6 = wifi();
  v6ServerNoV6.dhcp6 = ips({"2001:db8::53"});
  // The DHCP servers from wifi() are still set, yet the record must hold only the static ones,
  // since those are what a restore has to write. Both flags are then false.
  fakeAdapter staticDual = wifi();
  staticDual.has6 = true;
  staticDual.static4 = ips({"9.9.9.9"});
  staticDual.static6 = ips({"2001:db8::99"});
  row rows[] = {
      {"Wi-Fi with DHCP IPv4 only",
       dhcpOnly,
       {71, kNetA, ips({"192.168.1.1", "192.168.1.2"}), ips({"127.0.0.2"}), true, true,
        dhcpOnly.interfaceGUID},
       "DNS barrier IPv6 family skipped; interface_luid=71 reason=ipv6_family_unavailable"},
      {"IPv6 server shown without an IPv6 interface",
       v6ServerNoV6,
       {71, kNetA, ips({"192.168.1.1", "192.168.1.2", "2001:db8::53"}), ips({"127.0.0.2", "::1"}),
        true, true, dhcpOnly.interfaceGUID},
       nullptr},
      {"static servers of both families",
       staticDual,
       {71, kNetA, ips({"9.9.9.9", "2001:db8::99"}), ips({"127.0.0.2", "::1"}), false, false,
        dhcpOnly.interfaceGUID},
       nullptr},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    host.adapters = {r.adapter};
    auto p = plan();
    ASSERT_TRUE(p.ok()) << p.error().message();
    ASSERT_EQ(p->size(), 1u);
    EXPECT_EQ((*p)[0], r.want);
    if (r.logLine) {
      EXPECT_TRUE(logged(r.logLine)) << logText();
    }
  }
}

TEST_F(dnsPlanTest, AdaptersThatAreNotPlanned) {
  // One adapter per reason to be left out: loopback by its type 24, a second by its operational
  // status 2 (down), a third because the caller excludes it, and the last because it has neither
  // an address family nor a server.
  fakeAdapter loopback = wifi(1), down = wifi(2), tunnel = wifi(3), bare = wifi(4);
  loopback.ifType = 24;
  down.operStatus = 2;
  bare.has4 = false;
  bare.dhcp4.clear();
  host.adapters = {loopback, down, tunnel, bare};
  auto p = plan({}, {3});
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_TRUE(p->empty());
  EXPECT_TRUE(
      logged("DNS barrier adapter skipped; interface_luid=4 "
             "reason=no_available_address_family behavior=monitor_for_family_bind"));
  // Nothing can resolve through an adapter without a family or a server.
  EXPECT_FALSE(verifyOtherDNSBarrierWith({3}, {}, host.barrierOps()));
  host.adapters[3].has6 = true;  // it gained a family: now it needs the barrier
  // The empty record list now fails verification: a usable adapter without a record is unbarred,
  // whatever it shows.
  EXPECT_NE(verifyOtherDNSBarrierWith({3}, {}, host.barrierOps()).message(), "");
}

TEST_F(dnsPlanTest, PlanStopsWhereOwnershipCannotBeProven) {
  fakeAdapter blank = wifi();
  // Without a network identity a record could not later be matched to its network, so the plan
  // fails as a whole and doesn't skip the adapter.
  blank.network = "";
  host.adapters = {blank};
  EXPECT_EQ(plan().error().message(), "could not safely identify DNS network on interface 71");

  host.adapters = {wifi()};
  host.adapters[0].has6 = true;
  auto applied = barrier();
  host.adapters[0].has6 = false;  // its IPv6 interface went and Windows shows no IPv6 server
  host.adapters[0].static6.clear();
  auto p = plan(applied);
  ASSERT_FALSE(p.ok());
  EXPECT_TRUE(base::is(p.error(), errTunnelCleanupIncomplete));
  EXPECT_NE(p.error().message().find(
                "DNS family ownership on interface 71 cannot shrink without verified release"),
            std::string::npos);
}

TEST_F(dnsPlanTest, ReplanKeepsWhatTheFirstBarrierRecorded) {
  fakeAdapter a = wifi();
  a.static4 = ips({"9.9.9.9"});
  host.adapters = {a};
  auto first = barrier();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_FALSE(verifyOtherDNSBarrierWith({}, first, host.barrierOps()));

  // Intact: nothing to do.
  auto again = plan(first);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->empty());

  // Another program adds a server next to 127.0.0.2: that server is what to put back.
  host.adapters[0].static4 = ips({"127.0.0.2", "8.8.4.4"});
  auto foreign = plan(first);
  ASSERT_TRUE(foreign.ok());
  ASSERT_EQ(foreign->size(), 1u);
  EXPECT_EQ((*foreign)[0].servers, ips({"8.8.4.4"}));
  EXPECT_FALSE((*foreign)[0].automaticIPv4);  // read again: the value is not blank

  // The network changed under a barrier still shown exactly: the static server
  // and the flag recorded before are carried, not lost.
  host.adapters[0].static4 = ips({"127.0.0.2"});
  host.adapters[0].network = kNetB;
  auto moved = plan(first);
  ASSERT_TRUE(moved.ok());
  ASSERT_EQ(moved->size(), 1u);
  // The new record must name network B, or verification on that network would reject it; only the
  // servers and the flag come from the old one.
  EXPECT_EQ((*moved)[0].networkGUID, kNetB);
  EXPECT_EQ((*moved)[0].servers, ips({"9.9.9.9"}));
  EXPECT_FALSE((*moved)[0].automaticIPv4);
  EXPECT_EQ((*moved)[0].blockedServers, ips({"127.0.0.2"}));

  // Restoring the re-planned record puts the static server back.
  ASSERT_FALSE(applyDNSBarrierPlanWith(*moved, host.barrierOps()).error());
  ASSERT_FALSE(restoreOtherDNSCheckedWith(*moved, host.restoreOps()));
  EXPECT_EQ(host.adapters[0].static4, ips({"9.9.9.9"}));
}

TEST_F(dnsPlanTest, ApplyUndoesItsOwnWritesOnFailure) {
  fakeAdapter a1 = wifi(1), a2 = wifi(2), a3 = wifi(3);
  for (auto* a : {&a1, &a2, &a3}) a->has6 = true;
  host.adapters = {a1, a2, a3};
  auto p = plan();
  ASSERT_TRUE(p.ok());
  ASSERT_EQ(p->size(), 3u);
  // The key is LUID and address family: only the IPv6 write on adapter 3 fails, after adapters 1
  // and 2 and the IPv4 half of adapter 3 have been written.
  host.failWrite[{3, 23}] = base::winError(5);
  auto applied = applyDNSBarrierPlanWith(*p, host.barrierOps());
  EXPECT_NE(applied.error().message().find("не удалось заблокировать IPv6 DNS интерфейса 3: "),
            std::string::npos);
  // The undo succeeded, so nothing is left to clean up and the error must not carry the marker.
  EXPECT_FALSE(base::is(applied.error(), errTunnelCleanupIncomplete));
  // The result holds an error and a value together: the value lists the two adapters finished
  // before the failure.
  ASSERT_TRUE(applied.hasValue());
  EXPECT_EQ(applied.value().size(), 2u);
  // Adapter 3 is included: its IPv4 write had gone through although its record never made it into
  // the result.
  for (const auto& ad : host.adapters) {
    EXPECT_TRUE(ad.static4.empty()) << ad.luid;
    EXPECT_TRUE(ad.static6.empty()) << ad.luid;
  }
  // The undo also tries the family whose write failed. It finds no ::1 there, so it leaves the
  // value alone.
  EXPECT_TRUE(logged("interface_luid=3 family=ipv6 reason=current_dns_not_owned"));

  // An undo that cannot finish marks the failure so the caller keeps its records.
  fakeDNSHost second;
  second.adapters = {a1, a2};
  auto p2 = planOtherDNSExceptWithServersWith({}, {}, {}, second.barrierOps());
  ASSERT_TRUE(p2.ok());
  second.failWrite[{2, 2}] = base::winError(5);
  auto ops = second.barrierOps();
  // Replaces only the undo step, so the write to adapter 2 fails first and the clean-up of adapter
  // 1 then fails as well. Both causes must reach the caller.
  ops.restore = [](const std::vector<interfaceDNS>&) { return base::newError("restore broke"); };
  auto failed = applyDNSBarrierPlanWith(*p2, ops);
  EXPECT_TRUE(base::is(failed.error(), errTunnelCleanupIncomplete));
  EXPECT_NE(failed.error().message().find("restore broke"), std::string::npos);

  // A record without blocked servers would bar nothing, so applying it is an error and not a
  // silent success.
  interfaceDNS empty;
  empty.luid = 5;
  auto none = applyDNSBarrierPlanWith({empty}, host.barrierOps());
  EXPECT_EQ(none.error().message(), "DNS barrier for interface 5 has no address family");
}

TEST(dnsPostcondition, VisibleOrExactInTheRegistry) {
  interfaceDNS rec;
  rec.luid = 9;
  rec.blockedServers = ips({"127.0.0.2", "::1"});
  // Builds a registry reader that returns the given list for IPv6 (23) and the exact barrier
  // server for IPv4, so a row varies the hidden family alone.
  auto reader = [](addrs v6) {
    return [v6](interfaceLUID, uint16_t f) -> base::Result<addrs> {
      return f == 23 ? v6 : ips({"127.0.0.2"});
    };
  };
  // present is what the adapter shows and proven whether the record is known to belong to it. The
  // registry may stand in only for a family that shows nothing: with ::1 hidden, a registry value
  // of ::1 satisfies the check, but a visible 2001:db8::1 fails it even though the registry says
  // ::1.
  struct row {
    const char* name;
    addrs present;
    bool proven;
    dnsStaticServerReader reader;
    bool satisfied, registry;
  } rows[] = {
      {"visible", ips({"127.0.0.2", "::1"}), true, nullptr, true, false},
      {"not proven", ips({"127.0.0.2", "::1"}), false, nullptr, false, false},
      {"IPv6 hidden, registry exact", ips({"127.0.0.2"}), true, reader(ips({"::1"})), true, true},
      {"IPv6 hidden, registry other", ips({"127.0.0.2"}), true, reader(ips({"2001:db8::1"})), false,
       false},
      {"IPv6 hidden, no reader", ips({"127.0.0.2"}), true, nullptr, false, false},
      {"IPv6 shown but foreign", ips({"127.0.0.2", "2001:db8::1"}), true, reader(ips({"::1"})),
       false, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto got = dnsBarrierPostconditionSatisfiedWithStatic(r.present, r.proven, r.reader, rec);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->satisfied, r.satisfied);
    EXPECT_EQ(got->throughRegistry, r.registry);
  }
  interfaceDNS v4only = rec;
  v4only.blockedServers = ips({"127.0.0.2"});
  // A family the record does not bar holds only while nothing of it shows.
  EXPECT_FALSE(
      dnsBarrierPostconditionSatisfiedWithStatic(ips({"127.0.0.2", "::1"}), true, nullptr, v4only)
          ->satisfied);
  // A failed registry read must surface as an error; reporting it as "not satisfied" would hide
  // the cause.
  auto failing = [](interfaceLUID, uint16_t) -> base::Result<addrs> { return base::winError(5); };
  auto err = dnsBarrierPostconditionSatisfiedWithStatic(ips({"127.0.0.2"}), true, failing, rec);
  EXPECT_FALSE(err.ok());
}

TEST_F(dnsPlanTest, VerificationNamesTheFirstUnbarredAdapter) {
  host.adapters = {wifi(1), wifi(2)};
  auto applied = barrier();
  EXPECT_FALSE(verifyOtherDNSBarrierWith({}, applied, host.barrierOps()));
  // Adapter 1 is still barred, so the message must name interface 2. Excluding 2 afterwards makes
  // the same state pass.
  host.adapters[1].static4 = ips({"8.8.8.8"});
  EXPECT_EQ(verifyOtherDNSBarrierWith({}, applied, host.barrierOps()).message(),
            "DNS barrier postcondition failed on interface 2");
  EXPECT_FALSE(verifyOtherDNSBarrierWith({2}, applied, host.barrierOps()));
  host.adapters[0].network = kNetB;  // its record is of another network now
  EXPECT_EQ(verifyOtherDNSBarrierWith({2}, applied, host.barrierOps()).message(),
            "DNS barrier postcondition failed on interface 1");
  EXPECT_NE(verifyOtherDNSBarrierWith({}, {}, dnsBarrierOps{})
                .message()
                .find("operations are incomplete"),
            std::string::npos);
}

}  // namespace
}  // namespace leakdnstest
