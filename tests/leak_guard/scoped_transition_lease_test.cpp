// The physical lease as data: which DNS lists are the same, which leases are
// the same network, how an observation is classified, and what a capture
// makes of a scripted Windows (barrier servers, saved servers, DHCP, the
// gateway, and each read failing).
#include "vpn/client/cmd/tessaline/guard/scoped_transition_lease_windows.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "base/utf16.h"
#include "vpn/client/cmd/tessaline/guard/scoped_transition_errors_windows.h"

namespace {

using namespace tessaline;
using ::testing::HasSubstr;

// The parse result is dereferenced unchecked, so each literal passed in has to be a valid address.
base::ipAddress leaseIp(const char* t) {
  return *base::ipAddress::parse(t);
}
// Order and duplicates are kept as written, so the normalisation test can hand over unsorted and
// repeated servers.
std::vector<base::ipAddress> ips(std::initializer_list<const char*> ts) {
  std::vector<base::ipAddress> out;
  for (auto t : ts) out.push_back(leaseIp(t));
  return out;
}

TEST(ScopedTransitionLease, DNSNormalisation) {
  struct Case {
    std::vector<base::ipAddress> in, want;
  } cases[] = {
      {ips({"192.168.1.1", "8.8.8.8", "192.168.1.1"}), ips({"8.8.8.8", "192.168.1.1"})},
      {ips({"8.8.8.8", "192.168.1.1"}), ips({"8.8.8.8", "192.168.1.1"})},
      {ips({"::1", "127.0.0.2", "0.0.0.0", "224.0.0.1", "2001:db8::53"}), {}},
      {ips({"::ffff:10.0.0.1", "10.0.0.1"}), ips({"10.0.0.1"})},
      {{base::ipAddress(), leaseIp("1.1.1.1")}, ips({"1.1.1.1"})},
  };
  // The vectors are compared element by element, so a wrong order fails just as a wrong server
  // does.
  for (const auto& c : cases) EXPECT_EQ(normalizeScopedTransitionDNS(c.in), c.want);
}

// The DNS list is stored as given, without normalising it. The route is filled by position: LUID,
// next hop, metric, network.
scopedTransitionPhysicalLease lease(uint64_t luid, const char* hop, const char* net,
                                    const char* name, std::vector<base::ipAddress> dns,
                                    uint32_t metric = 25) {
  scopedTransitionPhysicalLease l;
  l.route = {luid, leaseIp(hop), metric, net};
  l.interfaceName = name;
  l.dns = std::move(dns);
  return l;
}

// Two leases are the same network when LUID, next hop, network, adapter name and DNS agree. A
// changed metric, 5 against 25, does not matter. An IPv4-mapped next hop equals its plain form,
// and network and name are compared without regard to case or outer blanks. One extra DNS server
// is enough to make a different lease.
TEST(ScopedTransitionLease, SameNetworkAndClassification) {
  const auto base = lease(7, "192.168.1.1", "{aa}", "Ethernet", ips({"192.168.1.1"}));
  struct Case {
    const char* name;
    scopedTransitionPhysicalLease other;
    bool same;
  } cases[] = {
      {"metric only", lease(7, "192.168.1.1", "{aa}", "Ethernet", ips({"192.168.1.1"}), 5), true},
      {"name case and blanks",
       lease(7, "::ffff:192.168.1.1", "{AA} ", " ethernet ", ips({"192.168.1.1"})), true},
      {"DNS gains a server",
       lease(7, "192.168.1.1", "{aa}", "Ethernet", ips({"192.168.1.1", "8.8.8.8"})), false},
      {"other LUID", lease(8, "192.168.1.1", "{aa}", "Ethernet", ips({"192.168.1.1"})), false},
      {"other gateway", lease(7, "192.168.1.254", "{aa}", "Ethernet", ips({"192.168.1.1"})), false},
      {"other network", lease(7, "192.168.1.1", "{bb}", "Ethernet", ips({"192.168.1.1"})), false},
      {"other adapter name", lease(7, "192.168.1.1", "{aa}", "Wi-Fi", ips({"192.168.1.1"})), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sameScopedTransitionPhysicalLease(base, c.other), c.same) << c.name;

  const auto moved = lease(8, "10.0.0.1", "{bb}", "Wi-Fi", ips({"10.0.0.1"}));
  struct Class {
    uint64_t before, after;
    bool invalidated, exposed;
    // Held by reference, so base and moved have to outlive this table.
    const scopedTransitionPhysicalLease& seen;
    scopedTransitionLeaseState want;
  } classes[] = {
      {3, 3, false, false, base, scopedTransitionLeaseCurrent},
      {3, 4, false, false, base, scopedTransitionLeaseStale},
      {3, 3, true, false, base, scopedTransitionLeaseStale},
      {3, 4, true, true, base, scopedTransitionLeaseExposed},
      {3, 3, false, true, moved, scopedTransitionLeaseChanged},
  };
  // The rows fix the precedence. Another network wins over exposure (last row), exposure wins over
  // staleness (fourth row, although the generation went from 3 to 4), and either a moved
  // generation or the invalidated flag alone is enough for stale. Current is what remains when
  // none of these holds.
  for (const auto& c : classes)
    EXPECT_EQ(classifyScopedTransitionPhysicalLeaseObservation(c.before, c.after, c.invalidated,
                                                               c.exposed, base, c.seen),
              c.want);
}

TEST(ScopedTransitionLease, DefaultRouteAppeared) {
  struct Case {
    const char *prefix, *hop;
    bool want;
  } cases[] = {
      {"0.0.0.0/0", "192.168.1.1", true},
      {"0.0.0.0/0", "0.0.0.0", false},
      {"::/0", "fe80::1", true},
      {"::/0", "::", false},
      {"10.0.0.0/8", "192.168.1.1", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(
        scopedTransitionPhysicalDefaultAppeared(*base::ipPrefix::parse(c.prefix), leaseIp(c.hop)),
        c.want)
        << c.prefix << " via " << c.hop;
  // A default-constructed prefix or next hop gives false, even when the other argument would pass.
  EXPECT_FALSE(scopedTransitionPhysicalDefaultAppeared(base::ipPrefix(), leaseIp("192.168.1.1")));
  EXPECT_FALSE(scopedTransitionPhysicalDefaultAppeared(*base::ipPrefix::parse("0.0.0.0/0"),
                                                       base::ipAddress()));
}

// One physical adapter as a scripted Windows shows it.
struct ScriptedHost {
  // LUID 12 and {net-a} are what a barrier record has to match to count as this adapter's own.
  defaultRoute route{12, leaseIp("192.168.1.1"), 25, "{net-a}"};
  // The capture has to trim the outer blanks: the tests expect plain "Ethernet" in the lease.
  std::string alias = "  Ethernet ";
  std::vector<base::ipAddress> current, dhcp;
  // Keyed by step: route, row, dns or dhcp. A step without an entry succeeds.
  std::map<std::string, base::Error> failing;
  std::set<uint64_t> excludedSeen;

  base::Error fails(const char* step) const {
    auto it = failing.find(step);
    return it == failing.end() ? base::Error() : it->second;
  }
  // The lambdas hold this and read the fields when they are called. The host must therefore
  // outlive the returned operations, and a field changed after this call still takes effect.
  scopedTransitionLeaseCaptureOps ops() {
    scopedTransitionLeaseCaptureOps o;
    o.defaultRouteExcept = [this](const std::set<interfaceLUID>& ex) -> base::Result<defaultRoute> {
      // Cleared first, so the set shows the exclusions of the latest lookup and not a sum over
      // several.
      excludedSeen.clear();
      for (interfaceLUID l : ex) excludedSeen.insert(l.value());
      if (auto e = fails("route")) return e;
      return route;
    };
    o.ifRow = [this](interfaceLUID) -> base::Result<win::MIB_IF_ROW2> {
      if (auto e = fails("row")) return e;
      // Zeroing the row also supplies the terminator, because the copy below writes the alias
      // characters alone. The alias has to stay shorter than row.Alias.
      win::MIB_IF_ROW2 row{};
      auto wide = *base::toUtf16(alias);
      std::copy(wide.begin(), wide.end(), row.Alias);
      return row;
    };
    o.dnsServers = [this](interfaceLUID) -> base::Result<std::vector<base::ipAddress>> {
      if (auto e = fails("dns")) return e;
      return current;
    };
    o.dhcpIPv4DNS = [this](interfaceLUID) -> base::Result<std::vector<base::ipAddress>> {
      if (auto e = fails("dhcp")) return e;
      return dhcp;
    };
    return o;
  }
};

// In this record, servers are the ones saved from before the barrier, and blockedServers are the
// loopback pair the barrier put in their place. The automatic flag decides whether DHCP servers
// may replace the saved ones.
interfaceDNS barrierRecord(uint64_t luid, const char* net, std::vector<base::ipAddress> saved,
                           bool automatic) {
  interfaceDNS r;
  r.luid = luid;
  r.networkGUID = net;
  r.servers = std::move(saved);
  r.blockedServers = ips({"127.0.0.2", "::1"});
  r.automaticIPv4 = automatic;
  return r;
}

TEST(ScopedTransitionLease, CaptureFromScriptedHost) {
  // {NET-A} below still matches the route's {net-a}, but {net-b} on the same LUID does not:
  // servers saved on one network must not end up in the lease of another.
  const auto barrier = ips({"127.0.0.2", "::1"});
  struct Case {
    const char* name;
    std::vector<base::ipAddress> current, dhcp;
    std::vector<interfaceDNS> records;
    bool exposed;
    std::vector<base::ipAddress> dns;
  } cases[] = {
      {"start: servers in use",
       ips({"192.168.1.53", "2001:db8::53"}),
       {},
       {},
       true,
       ips({"192.168.1.53"})},
      {"barrier: saved servers",
       barrier,
       {},
       {barrierRecord(12, "{NET-A}", ips({"9.9.9.9"}), false)},
       false,
       ips({"9.9.9.9"})},
      {"barrier undone",
       ips({"9.9.9.9"}),
       {},
       {barrierRecord(12, "{net-a}", ips({"9.9.9.9"}), false)},
       true,
       ips({"9.9.9.9"})},
      {"barrier of another network is foreign",
       barrier,
       {},
       {barrierRecord(12, "{net-b}", ips({"9.9.9.9"}), false)},
       false,
       ips({"192.168.1.1"})},
      {"automatic: DHCP servers win",
       barrier,
       ips({"192.168.1.77"}),
       {barrierRecord(12, "{net-a}", ips({"9.9.9.9"}), true)},
       false,
       ips({"192.168.1.77"})},
      {"automatic without DHCP servers",
       barrier,
       {},
       {barrierRecord(12, "{net-a}", ips({"9.9.9.9"}), true)},
       false,
       ips({"9.9.9.9"})},
      {"no servers: the gateway", {}, {}, {}, false, ips({"192.168.1.1"})},
  };
  for (const auto& c : cases) {
    ScriptedHost host;
    host.current = c.current;
    host.dhcp = c.dhcp;
    auto got = captureScopedTransitionPhysicalLeaseWith(c.records, {4, 9}, host.ops());
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->exposed, c.exposed) << c.name;
    EXPECT_EQ(got->lease.dns, c.dns) << c.name;
    EXPECT_EQ(got->lease.interfaceName, "Ethernet") << c.name;
    // The route is kept whole, metric included, although the metric plays no part in comparing
    // leases.
    EXPECT_EQ(got->lease.route, host.route) << c.name;
    // Shows that the caller's exclusions reach the route lookup unchanged. Without them a tunnel
    // adapter's own default route could be taken for the physical one.
    EXPECT_EQ(host.excludedSeen, (std::set<uint64_t>{4, 9})) << c.name;
  }
}

// A failed read gives one error with two identities, the general unavailable one and the host's
// own cause, so a caller can test for either. The text names interface 12 once the route lookup
// has supplied a LUID; a failure of the lookup itself has none to name.
TEST(ScopedTransitionLease, CaptureFailuresAreUnavailable) {
  const base::Error cause = base::newError("host says no");
  struct Case {
    const char* step;
    const char* text;
  } cases[] = {
      {"route", "scoped transition physical network is unavailable: host says no"},
      {"row", "unavailable: interface 12: host says no"},
      {"dns", "unavailable: DNS interface 12: host says no"},
      {"dhcp", "unavailable: DHCP DNS interface 12: host says no"},
      {"alias", "unavailable: physical interface 12 has no alias"},
  };
  for (const auto& c : cases) {
    ScriptedHost host;
    // A loopback server here and an automatic record for {net-a} below make the DHCP servers
    // matter, so a failed DHCP read cannot be covered by a usable current server.
    host.current = ips({"127.0.0.2"});
    // A blank alias is a read that succeeds with an unusable value. Nothing is put in failing, and
    // no cause is expected in the error.
    if (std::string(c.step) == "alias") {
      host.alias = " \t";
    } else {
      host.failing[c.step] = cause;
    }
    auto got = captureScopedTransitionPhysicalLeaseWith({barrierRecord(12, "{net-a}", {}, true)},
                                                        {}, host.ops());
    ASSERT_FALSE(got) << c.step;
    EXPECT_TRUE(base::is(got.error(), errScopedTransitionPhysicalNetworkUnavailable)) << c.step;
    EXPECT_THAT(got.error().message(), HasSubstr(c.text));
    if (std::string(c.step) != "alias") {
      EXPECT_TRUE(base::is(got.error(), cause)) << c.step;
    }
  }
  // With no operations set, the capture has to answer with an error instead of calling an empty
  // function.
  EXPECT_THAT(captureScopedTransitionPhysicalLeaseWith({}, {}, {}).error().message(),
              HasSubstr("operations are incomplete"));
}

// Generation 5 and the held lease are what was noted before the watchers were installed. The
// registration stands, shown by an empty error, if both barrier and integrity checks pass and a
// new observation still agrees with them.
TEST(ScopedTransitionLease, PostRegistrationValidation) {
  const auto held = lease(7, "192.168.1.1", "{aa}", "Ethernet", ips({"192.168.1.1"}));
  const base::Error resecureFailed = base::newError("barrier write failed");
  const base::Error integrity = base::newError("integrity");
  auto ok = [] { return base::Error(); };
  // The inner lambda captures by copy because gen, st and l are parameters that are gone once
  // observing returns.
  auto observing = [&](uint64_t gen, scopedTransitionLeaseState st,
                       scopedTransitionPhysicalLease l) {
    return [=]() -> base::Result<scopedTransitionPhysicalLeaseObservation> {
      return scopedTransitionPhysicalLeaseObservation{l, st, gen};
    };
  };
  EXPECT_FALSE(validateScopedTransitionPostRegistration(
      5, ok, ok, observing(5, scopedTransitionLeaseCurrent, held), held));

  auto err = validateScopedTransitionPostRegistration(
      5, [&] { return resecureFailed; }, ok, observing(5, scopedTransitionLeaseCurrent, held),
      held);
  EXPECT_TRUE(base::is(err, resecureFailed));
  EXPECT_THAT(err.message(), HasSubstr("reassert post-registration network barriers: "));
  // The integrity error comes back as it is, without an added prefix, hence the equality here and
  // base::is for the wrapped barrier error above.
  EXPECT_EQ(
      validateScopedTransitionPostRegistration(
          5, ok, [&] { return integrity; }, observing(5, scopedTransitionLeaseCurrent, held), held),
      integrity);

  // Differs from held in DNS alone and is reported as current below, so the state is not enough:
  // the lease itself has to be compared.
  const auto moved = lease(7, "192.168.1.1", "{aa}", "Ethernet", ips({"8.8.8.8"}));
  // Each entry breaks one condition while the other two hold: generation 6 instead of 5, a stale
  // state, or a lease unlike held.
  std::function<base::Result<scopedTransitionPhysicalLeaseObservation>()> changed[] = {
      observing(6, scopedTransitionLeaseCurrent, held),
      observing(5, scopedTransitionLeaseStale, held),
      observing(5, scopedTransitionLeaseCurrent, moved),
  };
  for (const auto& observe : changed) {
    auto e = validateScopedTransitionPostRegistration(5, ok, ok, observe, held);
    EXPECT_TRUE(base::is(e, errScopedTransitionPhysicalNetworkChanged)) << e.message();
    EXPECT_THAT(e.message(), HasSubstr("while transition-guard watchers were being installed"));
  }
  EXPECT_EQ(validateScopedTransitionPostRegistration(5, ok, ok, nullptr, held).message(),
            "scoped transition post-registration validation is incomplete");
}

}  // namespace
