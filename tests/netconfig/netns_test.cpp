// The network operations for real, on the simulated host in a namespace of
// the test's own.
#include <gtest/gtest.h>

#include "client/wintun/embedded_wintun.h"
#include "client/wintun/wintun.h"
#include "netns_env.h"
#include "platform/winsim/sim_control.h"
#include "vpn/client/cmd/tessaline/netconfig/best_route_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/bypass_routes_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/default_routes_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/managed_adapters_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/registry_values_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/resolver_flush_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/tunnel_interface_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/upstream_trust_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/device_config_windows.h"

namespace {

using namespace tessaline;

// For literals only: the parse result is dereferenced without a check, so the text must be a valid
// address. nsPfx has the same rule for prefixes.
base::ipAddress nsIp(const char* t) {
  return *base::ipAddress::parse(t);
}
base::ipPrefix nsPfx(const char* t) {
  return *base::ipPrefix::parse(t);
}

// Reads the simulated host's tables back through ipHelper, so tests compare what is installed with
// what the calls report. The fixture has already moved this thread into the client namespace,
// which is why these reads and the ip commands see the same interfaces.
class HostNetwork : public nctest::netnsTest {
 protected:
  // A failed table read is recorded by EXPECT_TRUE before 0 is returned, so a test that expects no
  // routes cannot pass by accident.
  int routesOn(uint64_t luid) {
    auto table = ipHelper()->forwardTable(familyIPv4);
    EXPECT_TRUE(table.ok());
    int n = 0;
    if (table.ok())
      for (const auto& r : *table)
        if (r.InterfaceLuid.Value == luid) ++n;
    return n;
  }
  std::vector<std::string> addressesOn(uint64_t luid) {
    std::vector<std::string> out;
    auto table = ipHelper()->unicastAddressTable(familyIPv4);
    EXPECT_TRUE(table.ok());
    if (table.ok())
      for (const auto& a : *table)
        if (a.InterfaceLuid.Value == luid)
          out.push_back(addressFromSockaddr(a.Address).String() + "/" +
                        std::to_string(a.OnLinkPrefixLength));
    return out;
  }
  // Returns the new LUID, or 0 on failure, which callers should check before using it. The type
  // and description are values the ownership proof accepts, so an adapter with a suitable alias
  // can pass the static checks.
  uint64_t addVirtual(const char* kernel, const char* alias, uint32_t metric) {
    // A veth pair with both ends here: a link with carrier and nothing behind it.
    const std::string k = kernel;
    // Linux limits an interface name to 15 characters and the peer's name adds a p, so kernel may
    // hold 14 at most.
    EXPECT_TRUE(ipClient({"link", "add", k, "type", "veth", "peer", "name", k + "p"}));
    EXPECT_TRUE(ipClient({"link", "set", k + "p", "up"}));
    EXPECT_TRUE(ipClient({"link", "set", k, "up"}));
    winsim::netadmin::InterfaceSpec s;
    s.kernelName = kernel;
    s.alias = alias;
    s.description = "WireGuard Tunnel";
    s.type = 53;
    s.metric = metric;
    auto luid = winsim::netadmin::registerInterface(s);
    EXPECT_TRUE(luid.ok()) << luid.error().message();
    return luid.ok() ? *luid : 0;
  }
};

// Follows one host route through its life: created and owned, found again and not owned, deleted
// and proven gone by reading the table. Ownership goes only to the call that made the route, which
// keeps a later removal away from routes that were there before.
TEST_F(HostNetwork, RouteOwnershipAndProvenRemoval) {
  auto phys = getDefaultRoute();
  ASSERT_TRUE(phys.ok()) << phys.error().message();
  EXPECT_EQ(phys->luid, physLUID());
  EXPECT_EQ(phys->nextHop.String(), physical().gateway4);
  EXPECT_EQ(phys->routeMetric, 0u);
  EXPECT_FALSE(phys->networkGUID.empty());

  auto first = routeAroundTunnel(nsIp("203.0.113.7"), *phys);
  ASSERT_FALSE(first.err) << first.err.message();
  EXPECT_TRUE(first.owned);
  // The result wraps a bool. A failed read is an error and not a "no", so ok() has to be checked
  // before the value is used.
  auto gone = ownedIPv4RouteGone(phys->luid, nsPfx("203.0.113.7/32"), phys->nextHop);
  ASSERT_TRUE(gone.ok());
  EXPECT_FALSE(*gone);  // found in the table

  auto again = routeAroundTunnel(nsIp("203.0.113.7"), *phys);
  EXPECT_FALSE(again.err);
  EXPECT_FALSE(again.owned);  // 5010: present, not ours

  ASSERT_FALSE(removeRouteAroundTunnelChecked(nsIp("203.0.113.7"), *phys));
  gone = ownedIPv4RouteGone(phys->luid, nsPfx("203.0.113.7/32"), phys->nextHop);
  ASSERT_TRUE(gone.ok());
  EXPECT_TRUE(*gone);

  // The host puts the route back right after a successful delete: the
  // re-read finds it, so the removal is not done.
  ASSERT_TRUE(routeAroundTunnel(nsIp("203.0.113.7"), *phys).owned);
  // The last argument limits the fault to one reappearance, so the second removal below finds the
  // route gone for good.
  ASSERT_FALSE(winsim::netfaults::reappearAfterDelete(phys->luid.value(), "203.0.113.7/32",
                                                      physical().gateway4, 1));
  auto stuck = removeRouteAroundTunnelChecked(nsIp("203.0.113.7"), *phys);
  ASSERT_TRUE(stuck);
  EXPECT_NE(stuck.message().find("is still present after delete"), std::string::npos)
      << stuck.message();
  ASSERT_FALSE(removeRouteAroundTunnelChecked(nsIp("203.0.113.7"), *phys));
  EXPECT_TRUE(*ownedIPv4RouteGone(phys->luid, nsPfx("203.0.113.7/32"), phys->nextHop));

  // A route the user made before us is never ours, so never removed by us.
  ASSERT_TRUE(ipClient({"route", "add", "203.0.113.8/32", "via", physical().gateway4, "dev",
                        physical().kernelName, "metric", "25"}));
  auto users = routeAroundTunnel(nsIp("203.0.113.8"), *phys);
  EXPECT_FALSE(users.err);
  EXPECT_FALSE(users.owned);
  auto owned = routePrefixesAroundTunnel({nsPfx("203.0.113.8/32"), nsPfx("198.51.100.0/24")},
                                         nsIp("203.0.113.7"), *phys);
  ASSERT_TRUE(owned.ok()) << owned.error().message();
  EXPECT_EQ(*owned, std::vector<base::ipPrefix>{nsPfx("198.51.100.0/24")});
  ASSERT_FALSE(removePrefixesAroundTunnelChecked(*owned, *phys));
  EXPECT_TRUE(*ownedIPv4RouteGone(phys->luid, nsPfx("198.51.100.0/24"), phys->nextHop));
  EXPECT_FALSE(*ownedIPv4RouteGone(phys->luid, nsPfx("203.0.113.8/32"), phys->nextHop));
}

TEST_F(HostNetwork, KillSwitchCutsTheInternetAndRestoresIt) {
  int listener = listenOnInternet(8443);
  ASSERT_GE(listener, 0);
  // Shows that the path works to begin with; otherwise the failure expected later could come from
  // the listener or the topology.
  EXPECT_EQ(connectToInternet(8443), 0);

  // No tunnel exists in this test, so 0 is passed as the interface to leave out and the single
  // route found is the uplink's.
  auto snapshot = getPhysicalDefaultRoutesV4Except(0);
  ASSERT_TRUE(snapshot.ok()) << snapshot.error().message();
  ASSERT_EQ(snapshot->size(), 1u);
  ASSERT_FALSE(applyIPv4DefaultRouteSnapshotExcept(*snapshot, 0));
  // The kernel answers ENETUNREACH at once when no route covers the address. A timeout would not
  // prove that the default route is gone.
  EXPECT_EQ(connectToInternet(8443), ENETUNREACH);
  auto left = getPhysicalDefaultRoutesV4Except(0);
  ASSERT_TRUE(left.ok());
  EXPECT_TRUE(left->empty());

  // The restore works from the snapshot, so that has to be taken before the routes are removed.
  // The comparison below asks for the same route content, not just for a working connection.
  ASSERT_FALSE(restorePhysicalDefaultRoutesV4(*snapshot));
  EXPECT_EQ(connectToInternet(8443), 0);
  auto back = getPhysicalDefaultRoutesV4Except(0);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, *snapshot);
  close(listener);
}

// A default route on another interface with the same kernel priority is a
// different route: ours is created and owned, and the physical one comes back
// beside it.
TEST_F(HostNetwork, EqualPriorityRoutesOnTwoInterfacesAreDifferentRoutes) {
  // The uplink's default route has metric 0, so an equal interface metric and a route metric of 0
  // give both routes the same sum. Only the interface tells them apart then; a check by
  // destination and priority alone would take the tunnel's route for one already present and deny
  // ownership.
  uint64_t tun = addVirtual("tun2", "TessalineTunnel", physical().interfaceMetric);
  ASSERT_NE(tun, 0u);
  auto added = addRouteIfMissing(tun, nsPfx("0.0.0.0/0"), nsIp("0.0.0.0"), 0);
  ASSERT_FALSE(added.err) << added.err.message();
  EXPECT_TRUE(added.owned);
  EXPECT_FALSE(*ownedIPv4RouteGone(tun, nsPfx("0.0.0.0/0"), nsIp("0.0.0.0")));

  // tun is left out of the capture and of the removal alike, so the tunnel's own default route
  // stays while the uplink's is taken away and put back. The last check of the test confirms it.
  auto snapshot = getPhysicalDefaultRoutesV4Except(tun);
  ASSERT_TRUE(snapshot.ok()) << snapshot.error().message();
  ASSERT_EQ(snapshot->size(), 1u);
  ASSERT_FALSE(applyIPv4DefaultRouteSnapshotExcept(*snapshot, tun));
  ASSERT_FALSE(restorePhysicalDefaultRoutesV4(*snapshot));
  auto back = getPhysicalDefaultRoutesV4Except(tun);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, *snapshot);
  EXPECT_FALSE(*ownedIPv4RouteGone(tun, nsPfx("0.0.0.0/0"), nsIp("0.0.0.0")));
}

TEST_F(HostNetwork, KillSwitchRestoreSkipsAnotherNetwork) {
  auto snapshot = getPhysicalDefaultRoutesV4Except(0);
  ASSERT_TRUE(snapshot.ok()) << snapshot.error().message();
  ASSERT_FALSE(applyIPv4DefaultRouteSnapshotExcept(*snapshot, 0));
  // The machine moves to another network meanwhile: its new default route
  // stays, the old gateway is not re-created there.
  ASSERT_FALSE(topo_->changePhysicalNetwork(0));
  // Skipping is not a failure: the call returns no error and the log alone gives the reason. Had
  // the saved route been put back, the table would hold two default routes where one is expected.
  ASSERT_FALSE(restorePhysicalDefaultRoutesV4(*snapshot));
  EXPECT_TRUE(logged("reason=network_identity_changed")) << logText();
  auto now = getPhysicalDefaultRoutesV4Except(0);
  ASSERT_TRUE(now.ok()) << now.error().message();
  ASSERT_EQ(now->size(), 1u);
  // physical() reads the topology anew, so gateway4 is the gateway after the move, while the
  // snapshot still holds the earlier one.
  EXPECT_EQ((*now)[0].nextHop.String(), physical().gateway4);
  EXPECT_NE((*now)[0].nextHop, (*snapshot)[0].nextHop);
}

TEST_F(HostNetwork, TunnelInterfaceConfiguredAndRemovedWithProof) {
  uint64_t tun = addVirtual("tun0", "TessalineTunnel", 5);
  ASSERT_NE(tun, 0u);
  ASSERT_FALSE(configureInterface(tun, nsPfx("10.8.0.2/32"),
                                  {nsIp("10.8.0.1"), nsIp("2001:db8::53")}, 1380,
                                  {nsPfx("0.0.0.0/0")}));
  EXPECT_EQ(addressesOn(tun), std::vector<std::string>{"10.8.0.2/32"});
  // A fixed metric of 0 with the automatic one turned off lets the tunnel's default route win over
  // the uplink's. Left automatic, the host would choose the number.
  auto row = ipHelper()->ipInterfaceRow(tun, familyIPv4);
  ASSERT_TRUE(row.ok()) << row.error().message();
  EXPECT_EQ(row->NlMtu, 1380u);
  EXPECT_EQ(row->Metric, 0u);
  EXPECT_FALSE(row->UseAutomaticMetric);
  // Two servers were passed in, one of each family, and the IPv4 one is what this list must hold.
  auto dns = ipHelper()->adapterDNSServers(tun);
  ASSERT_TRUE(dns.ok()) << dns.error().message();
  EXPECT_EQ(addressStrings(*dns), std::vector<std::string>{"10.8.0.1"});
  EXPECT_GE(routesOn(tun), 1);
  // An empty error is the good answer here: it means the tunnel holds the IPv4 default route.
  EXPECT_FALSE(verifyTunnelOwnsIPv4Default(tun));

  ASSERT_FALSE(deconfigureInterfaceChecked(tun));
  EXPECT_EQ(routesOn(tun), 0);
  EXPECT_TRUE(addressesOn(tun).empty());
  // This local hides the member function physical() for the rest of the test.
  auto physical = getPhysicalDefaultRoutesV4Except(0);  // the uplink is untouched
  ASSERT_TRUE(physical.ok()) << physical.error().message();
  EXPECT_EQ(physical->size(), 1u);

  // A route the host puts back after its deletion is found by the count.
  ASSERT_FALSE(configureInterface(tun, nsPfx("10.8.0.2/32"), {}, 1380, {nsPfx("10.0.0.0/8")}));
  // The delete goes through and the route returns afterwards, so only counting the rows left on
  // the interface reveals it, hence the 1 in the message. Callers can test for
  // errTunnelCleanupIncomplete without reading the text.
  ASSERT_FALSE(winsim::netfaults::reappearAfterDelete(tun, "10.0.0.0/8", "0.0.0.0"));
  auto err = deconfigureInterfaceChecked(tun);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::is(err, errTunnelCleanupIncomplete)) << err.message();
  EXPECT_NE(err.message().find("после очистки осталось записей маршрутов: 1"), std::string::npos)
      << err.message();
}

// Giving the interface another address means deleting the old one first. With that delete refused,
// going on would leave the tunnel with two addresses, so the configuration has to stop.
TEST_F(HostNetwork, StaleTunnelAddressThatStaysFailsTheConfiguration) {
  uint64_t tun = addVirtual("tun0", "TessalineTunnel", 5);
  ASSERT_NE(tun, 0u);
  ASSERT_FALSE(configureInterface(tun, nsPfx("10.8.0.2/32"), {}, 1380, {}));
  ASSERT_FALSE(
      winsim::netfaults::failCall("DeleteUnicastIpAddressEntry", 1, win::ERROR_ACCESS_DENIED));
  // The error matches both the Windows code and errTunnelCleanupIncomplete, so a caller can learn
  // the cause as well as the fact that something was left behind.
  auto err = configureInterface(tun, nsPfx("10.8.0.3/32"), {}, 1380, {});
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::is(err, base::winError(win::ERROR_ACCESS_DENIED))) << err.message();
  EXPECT_TRUE(base::is(err, errTunnelCleanupIncomplete)) << err.message();
  // The re-read found the stale address, so the new one was not put beside it.
  EXPECT_EQ(addressesOn(tun), std::vector<std::string>{"10.8.0.2/32"});

  // The fault was good for one call, so the same configuration now goes through and the interface
  // ends up with the new address alone.
  ASSERT_FALSE(configureInterface(tun, nsPfx("10.8.0.3/32"), {}, 1380, {}));
  EXPECT_EQ(addressesOn(tun), std::vector<std::string>{"10.8.0.3/32"});
}

// Both adapters have names that allow cleanup and the same type and description. What separates
// them is the driver's answer, so this shows that a fitting name and a fitting interface row are
// not enough to touch an adapter.
TEST_F(HostNetwork, StaleManagedAdapterIsFoundAndCleaned) {
  uint64_t stale = addVirtual("kapps0", "KorvestaneApps-1a2c-2", 5);
  ASSERT_NE(stale, 0u);
  ASSERT_FALSE(winsim::netadmin::markWintun(stale, "WireGuard"));
  ASSERT_FALSE(configureInterface(stale, nsPfx("10.255.255.9/30"), {nsIp("10.255.255.10")}, 1420,
                                  {nsPfx("10.255.255.8/30")}));
  uint64_t renamed = addVirtual("kapps1", "KorvestaneApps-1a2c-3", 5);
  ASSERT_FALSE(configureInterface(renamed, nsPfx("10.255.254.9/30"), {}, 1420, {}));

  // Wintun is played by a table that knows this one adapter; the host's
  // netsh disables it.
  managedDirectTunLeaseOps leaseOps = defaultManagedDirectTunLeaseOps();
  leaseOps.loadWintun = [] { return base::Error(); };
  leaseOps.openAdapter = [stale](const std::string& name) -> base::Result<openedWintunAdapter> {
    if (name != "KorvestaneApps-1a2c-2") return base::winError(win::ERROR_FILE_NOT_FOUND);
    return openedWintunAdapter{stale, [] { return base::Error(); }};
  };
  // Only the lease is swapped. Listing, deconfiguring, clearing DNS and disabling keep their
  // defaults and act on the simulated host.
  staleDirectTunCleanupOps ops = defaultStaleDirectTunCleanupOps();
  ops.acquireLease = [leaseOps](const networkInterface& i, managedDirectTunLease& lease) {
    return acquireManagedDirectTunLeaseWith(i, leaseOps, lease);
  };
  // An adapter the driver does not find counts as a rejection and not as a failure, so the sweep
  // as a whole returns no error.
  auto err = cleanupStaleDirectTunInterfacesWith(base::background(), ops);
  ASSERT_FALSE(err) << err.message();

  // The outcome is read from the host's tables, not taken from the log: no routes, no addresses,
  // no DNS servers, and the interface is down.
  EXPECT_EQ(routesOn(stale), 0);
  EXPECT_TRUE(addressesOn(stale).empty());
  auto dns = ipHelper()->adapterDNSServers(stale);
  ASSERT_TRUE(dns.ok());
  EXPECT_TRUE(dns->empty());
  auto row = ipHelper()->ifRow(stale);
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row->OperStatus, win::IfOperStatusDown);
  // The adapter Wintun does not know is left as it was.
  EXPECT_EQ(addressesOn(renamed), std::vector<std::string>{"10.255.254.9/30"});
  EXPECT_TRUE(
      logged("stale tunnel adapter cleanup finished; candidates=2 ownership_confirmed=1 "
             "ownership_rejected=1 disabled=1 already_inactive=0"))
      << logText();
}

TEST_F(HostNetwork, StaleWintunAdapterIsCleanedThroughTheDefaults) {
  // An adapter a dead worker left behind: made by the Wintun library and
  // never closed while the sweep runs.
  ASSERT_FALSE(wintun::configureEmbeddedWintun());
  auto left = wintun::CreateAdapter("KorvestaneApps-1a2c-7", "WireGuard", std::nullopt);
  ASSERT_TRUE(left.ok()) << left.error().message();
  const uint64_t luid = (*left)->LUID();
  ASSERT_FALSE(
      configureInterface(luid, nsPfx("10.255.255.9/30"), {nsIp("10.255.255.10")}, 1420, {}));
  // Makes sure there is something to remove; an adapter without an address would pass the later
  // checks untouched.
  ASSERT_EQ(addressesOn(luid).size(), 1u);

  // No operations are passed in, so the listing, the driver proof and the cleanup all run with
  // their defaults. left stays open meanwhile, so the sweep has to manage with another handle to
  // the same adapter in use.
  auto err = cleanupStaleDirectTunInterfacesContext(base::background());
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(routesOn(luid), 0);
  EXPECT_TRUE(addressesOn(luid).empty());
  auto dns = ipHelper()->adapterDNSServers(luid);
  ASSERT_TRUE(dns.ok());
  EXPECT_TRUE(dns->empty());
  EXPECT_TRUE(
      logged("stale tunnel adapter ownership confirmed; interface=\"KorvestaneApps-1a2c-7\""))
      << logText();
  EXPECT_TRUE(logged("candidates=1 ownership_confirmed=1 ownership_rejected=0")) << logText();
  // Closing comes last, because closing an adapter that Wintun created removes it, and the checks
  // above still need its rows.
  EXPECT_FALSE((*left)->Close());
}

TEST_F(HostNetwork, DNSFallsBackToTheRegistryWhereTheCallIsMissing) {
  uint64_t tun = addVirtual("tun1", "TessalineTunnel", 5);
  ASSERT_NE(tun, 0u);
  // The worker runs elevated; the machine's keys take its writes.
  ASSERT_FALSE(winsim::sim::setCurrentProcessElevated(true));
  // ERROR_PROC_NOT_FOUND is what Windows reports when a library does not export a function. The
  // configuration has to take it as a reason to write the registry and still succeed, where
  // another error code could mean a real refusal.
  ASSERT_FALSE(
      winsim::netfaults::failCall("SetInterfaceDnsSettings", 1, win::ERROR_PROC_NOT_FOUND));
  auto cfgErr = configureInterface(tun, nsPfx("10.8.0.2/32"), {nsIp("10.8.0.1"), nsIp("10.8.0.3")},
                                   1380, {nsPfx("10.8.0.0/24")});
  ASSERT_FALSE(cfgErr) << cfgErr.message();
  // Windows keeps the TCP/IP settings of each adapter under its interface GUID, so the LUID has to
  // be translated first.
  auto key = openLocalMachineKeyForQuery(
      "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\" +
      *winsim::netadmin::guidOfLuid(tun));
  ASSERT_TRUE(key.ok()) << key.error().message();
  auto servers = key->readString("NameServer");
  ASSERT_TRUE(servers.ok()) << servers.error().message();
  // The servers are joined by a comma in the order they were given, which is also the order the
  // adapter query below must return.
  EXPECT_EQ(*servers, "10.8.0.1,10.8.0.3");
  auto search = key->readString("SearchList");
  ASSERT_TRUE(search.ok());
  EXPECT_EQ(*search, "");
  auto dns = ipHelper()->adapterDNSServers(tun);
  ASSERT_TRUE(dns.ok());
  EXPECT_EQ(addressStrings(*dns), (std::vector<std::string>{"10.8.0.1", "10.8.0.3"}));
}

TEST_F(HostNetwork, ResolverFlushReachesTheHost) {
  auto before = winsim::netadmin::dnsFlushCount();
  ASSERT_TRUE(before.ok());
  ASSERT_FALSE(requireWindowsDNSResolverCacheFlush("split-dns-policy-installed", 2));
  // The host's own counter is compared, so a call that reports success without reaching the
  // resolver would not pass.
  EXPECT_EQ(*winsim::netadmin::dnsFlushCount(), *before + 1);
  // A refused flush has to surface as an error that keeps the Windows code. The counter then still
  // stands at one above before, from the first call.
  ASSERT_FALSE(winsim::netfaults::failCall("DnsFlushResolverCache", 1, win::ERROR_ACCESS_DENIED));
  auto err = requireWindowsDNSResolverCacheFlush("split-dns-policy-installed", 2);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::is(err, base::winError(win::ERROR_ACCESS_DENIED)));
  EXPECT_EQ(*winsim::netadmin::dnsFlushCount(), *before + 1);
}

TEST_F(HostNetwork, TrustReadsThePnPIdentityFromTheRegistry) {
  auto phys = ipHelper()->ifRow(physLUID());
  ASSERT_TRUE(phys.ok());
  // The interface GUID leads from the adapter's row to its registry identity. The class GUID is
  // the one Windows gives to network adapters, and it is expected in lower case here, while the
  // specs below register it in upper case.
  auto id = readNetworkAdapterPnPIdentity(phys->InterfaceGuid);
  ASSERT_TRUE(id.ok()) << id.error().message();
  EXPECT_EQ(id->classGUID, "{4d36e972-e325-11ce-bfc1-08002be10318}");
  EXPECT_FALSE(id->service.empty());

  struct tc {
    const char* kernel;
    const char* instance;
    const char* service;
    bool trusted;
    const char* reason;
  };
  // The driver service behind an adapter weighs in the decision: rv0 and tap0 both sit under
  // ROOT\NET, yet only the first is trusted. nop0 has neither instance nor service to read and is
  // refused, so missing data does not lead to trust.
  const tc cases[] = {
      {"rv0", "ROOT\\NET\\0001", "RvNetMP60", true, "radmin-vpn-interface"},
      {"hv0", "ROOT\\VMS_MP\\0002", "VMSNPXYMP", true, "hyper-v-management-interface"},
      {"tap0", "ROOT\\NET\\0003", "tap0901", false, "not-radmin-vpn-service"},
      {"nop0", "", "", false, "adapter-pnp-identity-unavailable"},
  };
  for (const auto& c : cases) {
    const std::string k = c.kernel;
    ASSERT_TRUE(ipClient({"link", "add", k, "type", "veth", "peer", "name", k + "p"}));
    winsim::netadmin::InterfaceSpec spec;
    spec.kernelName = k;
    spec.alias = "Virtual " + k;
    spec.type = 6;
    spec.pnpInstanceId = c.instance;
    spec.pnpService = c.service;
    spec.pnpClassGuid = "{4D36E972-E325-11CE-BFC1-08002BE10318}";
    auto luid = winsim::netadmin::registerInterface(spec);
    ASSERT_TRUE(luid.ok()) << luid.error().message();
    auto row = ipHelper()->ifRow(*luid);
    ASSERT_TRUE(row.ok());
    trustDecision d = trustedDefaultRouteUpstreamInterface(&*row);
    EXPECT_EQ(d.trusted, c.trusted) << c.kernel;
    EXPECT_EQ(d.reason, c.reason) << c.kernel;
  }
}

// SetUp asks teredo() while it builds the topology, so overriding it is enough to get the extra
// interface.
class WithTeredo : public nctest::netnsTest {
 protected:
  bool teredo() const override { return true; }
};

// Every entry of the interface list leads back to its own adapter, also one
// without IPv4 (the Teredo interface has only an IPv6 index).
TEST_F(WithTeredo, InterfaceListIndexesLeadToTheirAdapters) {
  auto list = listNetworkInterfaces();
  ASSERT_TRUE(list.ok()) << list.error().message();
  bool sawTeredo = false;
  for (const auto& iface : *list) {
    SCOPED_TRACE(iface.name);
    // Windows uses index 0 for "no interface", so a zero here would lead to no adapter at all.
    ASSERT_NE(iface.index, 0);
    win::NET_LUID luid{};
    ASSERT_EQ(win::ConvertInterfaceIndexToLuid(static_cast<win::NET_IFINDEX>(iface.index), &luid),
              win::ERROR_SUCCESS);
    auto row = ipHelper()->ifRow(luid.Value);
    ASSERT_TRUE(row.ok()) << row.error().message();
    EXPECT_EQ(rowAlias(*row), iface.name);
    // Without this flag the loop would also pass if the IPv6-only interface were missing from the
    // list, which is the case that matters here.
    sawTeredo |= luid.Value == topo_->teredoLuid();
  }
  EXPECT_TRUE(sawTeredo);
}

class UntrustedVirtualWins : public nctest::netnsTest {
 protected:
  tessaline::testbed::Variant variant() const override {
    return tessaline::testbed::Variant::untrustedVirtualWins;
  }
};

// Choosing the default route, capturing the routes and looking up a single node all return an
// error when the route runs over an unverified adapter. Callers pin traffic to such a route or
// delete default routes on the strength of it, so a doubtful answer would do more harm than none.
TEST_F(UntrustedVirtualWins, RouteChangesFailClosed) {
  auto sel = getDefaultRoute();
  ASSERT_FALSE(sel.ok());
  EXPECT_NE(sel.error().message().find("IPv4 default route uses an unverified upstream interface"),
            std::string::npos)
      << sel.error().message();
  auto cap = getPhysicalDefaultRoutesV4Except(0);
  ASSERT_FALSE(cap.ok());
  auto node = getBestRouteToIPv4(nsIp(tessaline::testbed::Topology::vpnNodeAddresses()[0].c_str()));
  ASSERT_FALSE(node.ok());
  EXPECT_NE(node.error().message().find("reason=not-radmin-vpn-ethernet-interface"),
            std::string::npos)
      << node.error().message();
}

TEST_F(HostNetwork, BestRouteToANodeRunsOverTheUplink) {
  const std::string node = tessaline::testbed::Topology::vpnNodeAddresses()[0];
  auto r = getBestRouteToIPv4(nsIp(node.c_str()));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->luid, physLUID());
  EXPECT_EQ(r->nextHop.String(), physical().gateway4);
  EXPECT_FALSE(r->networkGUID.empty());
  auto onLink = getBestRouteToIPv4(nsIp(physical().gateway4.c_str()));
  ASSERT_TRUE(onLink.ok()) << onLink.error().message();
  EXPECT_TRUE(onLink->nextHop.isUnspecified());
  EXPECT_TRUE(logged("path=on_link")) << logText();
}

}  // namespace
