// The endpoint lookup of a reconnect: it asks only the lease's servers, out
// of the lease's adapter, and refuses a lease whose adapter is gone or has
// moved to another LUID.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "guard_host_fixture.h"
#include "vpn/client/cmd/tessaline/guard/endpoint_lookup_windows.h"
#include "vpn/client/cmd/tessaline/guard/scoped_transition_admission_windows.h"
#include "vpn/client/cmd/tessaline/guard/scoped_transition_close_windows.h"
#include "vpn/client/cmd/tessaline/routing/traffic_name_resolution.h"

namespace guardtest {
namespace {

using namespace std::chrono_literals;

scopedTransitionPhysicalLease leaseOn(uint64_t luid, std::vector<std::string> dns) {
  scopedTransitionPhysicalLease l;
  l.route.luid = luid;
  l.route.nextHop = *base::ipAddress::parse("192.168.1.1");
  l.interfaceName = " Ethernet ";
  for (const auto& d : dns) l.dns.push_back(*base::ipAddress::parse(d));
  return l;
}

TEST(EndpointLeaseLookup, RefusesALeaseItCannotTrust) {
  struct row {
    const char* name;
    std::vector<networkInterface> interfaces;
    uint64_t luidOfIndex;
    std::vector<std::string> dns;
    const char* want;
  };
  const std::vector<networkInterface> ethernet{{.index = 7, .name = "Ethernet"}};
  const row rows[] = {
      {"adapter gone",
       {{.index = 3, .name = "Wi-Fi"}},
       42,
       {"192.168.1.1"},
       "resolve endpoint physical interface \" Ethernet \": no such network interface"},
      {"adapter on another LUID",
       ethernet,
       43,
       {"192.168.1.1"},
       "resolve endpoint physical interface changed: expected LUID 42, got 43"},
      {"no servers", ethernet, 42, {}, "resolve endpoint physical DNS list is empty"},
      {"only unusable servers",
       ethernet,
       42,
       {"127.0.0.1", "::1", "0.0.0.0"},
       "resolve endpoint physical DNS list is empty"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    leaseLookupOps ops = defaultLeaseLookupOps();
    ops.listInterfaces = [&] { return base::Result<std::vector<networkInterface>>(r.interfaces); };
    ops.indexToLUID = [&](int) { return base::Result<interfaceLUID>(r.luidOfIndex); };
    int made = 0;
    ops.newResolver = [&](std::string_view s, trafficDNSDialOptions o) {
      ++made;
      return newTrafficDNSResolver(s, std::move(o));
    };
    auto lookup = endpointLookupForPhysicalLeaseWith(leaseOn(42, r.dns), ops);
    ASSERT_FALSE(lookup.ok());
    EXPECT_EQ(lookup.error().message(), r.want);
    EXPECT_EQ(made, 0);
  }
}

TEST(EndpointLeaseLookup, AsksEachUsableIPv4ServerOnceBoundToTheAdapter) {
  leaseLookupOps ops = defaultLeaseLookupOps();
  ops.listInterfaces = [] {
    return base::Result<std::vector<networkInterface>>(
        std::vector<networkInterface>{{.index = 7, .name = "Ethernet"}});
  };
  ops.indexToLUID = [](int) { return base::Result<interfaceLUID>(42); };
  std::vector<std::string> servers;
  std::vector<std::chrono::nanoseconds> limits;
  ops.newResolver = [&](std::string_view s, trafficDNSDialOptions o) {
    servers.emplace_back(s);
    limits.push_back(o.dialTimeout);
    EXPECT_TRUE(o.beforeConnect) << "every socket is bound before it connects";
    return newTrafficDNSResolver(s, std::move(o));
  };
  auto lookup = endpointLookupForPhysicalLeaseWith(
      leaseOn(42, {"192.168.1.1", "::ffff:10.0.0.1", "2001:db8::53", "192.168.1.1"}), ops);
  ASSERT_TRUE(lookup.ok()) << lookup.error().message();
  EXPECT_EQ(servers, (std::vector<std::string>{"10.0.0.1", "192.168.1.1"}));
  EXPECT_EQ(limits, (std::vector<std::chrono::nanoseconds>(2, 4s)));
}

// The guard's policy holds the default route, so a query that followed the
// routing table would end in its adapter. Forty addresses make the UDP
// answer too long: the truncated answer sends the lookup to TCP.
TEST_F(guardHostTest, LeaseLookupLeavesByThePhysicalAdapterOverUDPAndTCP) {
  workerConfig cfg;
  cfg.KillSwitch = true;
  cfg.TrafficMode = "exclude_domains";
  cfg.DNS = "10.8.0.1";
  auto guard = startScopedTransitionGuardWith(run_, cfg, ops());
  ASSERT_TRUE(guard.ok()) << guard.error().message();
  guard_ = *guard;
  for (int i = 1; i <= 40; ++i)
    topo_->dns().addRecord("many.test", "198.18.0." + std::to_string(i));

  auto lease = endpointPhysicalLease(guard_);
  ASSERT_TRUE(lease.ok()) << lease.error().message();
  auto lookup = endpointLookupForPhysicalLease(*lease);
  ASSERT_TRUE(lookup.ok()) << lookup.error().message();
  auto [ctx, stop] = base::withTimeout(base::background(), 10s);
  auto found = (*lookup)(ctx, "many.test");
  stop();
  ASSERT_TRUE(found.ok()) << found.error().message();
  EXPECT_EQ(found->size(), 40u);

  const std::string physical = topo_->adapters().at(0).address4;
  std::vector<std::string> transports;
  for (const auto& q : topo_->dns().queryLog()) {
    if (q.name != "many.test") continue;
    transports.push_back(q.transport);
    EXPECT_EQ(q.source.substr(0, q.source.rfind(':')), physical) << q.transport;
  }
  EXPECT_EQ(transports, (std::vector<std::string>{"udp", "tcp"}));

  // Calibration: the same query by the routing table goes into the policy
  // and is never answered.
  auto unbound = newTrafficDNSResolver(tb::Topology::dnsServerAddress());
  ASSERT_TRUE(unbound.ok());
  auto [short_, stopShort] = base::withTimeout(base::background(), 1500ms);
  auto lost = (*unbound)->lookupIPv4(short_, "internet.test");
  stopShort();
  EXPECT_FALSE(lost.ok());
}

}  // namespace
}  // namespace guardtest
