/*
 * Turns the caller's options into a router configuration, starts the router and makes its adapter
 * the default IPv4 path. The steps depend on each other: the adapter exists only once the router
 * runs, its LUID is needed to configure it, and the resolver cache is flushed when the new path is
 * in place. Once the router object exists, a failure returns it inside the lease together with the
 * error, and the caller then releases it with closeApplicationRouterAfterFailedSetup. A lease with
 * an empty err is a working router.
 */
#include "vpn/client/cmd/tessaline/tunnel/approuter/application_router_lease_windows.h"

#include <algorithm>
#include <thread>

#include "base/format.h"
#include "base/strings.h"
#include "base/winpath.h"
#include "client/wintun/embedded_wintun.h"
#include "platform/win/netioapi.h"
#include "vpn/client/cmd/tessaline/diag/diagnostic_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/netconfig_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/resolver_flush_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/tunnel_interface_windows.h"

namespace tessaline {
namespace {

// Longest wait for the removal of a router whose setup failed; past it the cleanup counts as
// incomplete.
constexpr auto kPartialReleaseLimit = std::chrono::seconds(1);

// Words for the log line only; they steer no routing.
struct leaseLogValues {
  const char* selected;
  const char* fallback;
  const char* systemDNS;
  const char* domainDNS;
};

// The process rule test matches the one that sets ForceVPNDNSDefault in routerConfig, so the two
// must change together. In only mode two programs give "vpn-process-safety" as the system DNS, and
// none gives "physical".
leaseLogValues logValues(bool only, size_t processRules) {
  if (only)
    return {"vpn", "direct", processRules > 0 ? "vpn-process-safety" : "physical",
            "fakedns+vpn-transport"};
  return {"direct", "vpn", "vpn", "fakedns+physical-direct"};
}

void logActive(const applicationRouterConfig& c, const std::vector<base::ipPrefix>& bypass,
               size_t domains) {
  bool only = c.Mode == "only";
  // The Windows DNS client service sends queries on behalf of programs, so a process rule cannot
  // tell whose lookup it sees.
  if (!c.Applications.empty())
    diagnosticLogf(
        "split DNS process attribution limited; windows_dnscache=true application_rules=%d "
        "behavior=DNS_is_classified_by_query_domain_not_originating_application",
        c.Applications.size());
  diagnosticLogf(
      "encrypted DNS limitation; doh_dot_interception=false "
      "behavior=DoH_and_DoT_are_routed_as_normal_application_connections");
  leaseLogValues v = logValues(only, c.Applications.size());
  diagnosticLogf(
      "application routing active; mode=%s selected_route=%s fallback_route=%s domains=%d "
      "resolved_prefixes=%d applications=%d fake_dns=%t interface=%s system_dns_default=%s "
      "domain_match_dns=%s physical_dns_servers=%q vpn_dns_servers=%q",
      c.Mode, v.selected, v.fallback, domains, bypass.size(), c.Applications.size(), domains > 0,
      c.TunName, v.systemDNS, v.domainDNS, base::joinStrings(c.PhysicalDNS, ","),
      base::joinStrings(c.VPNDNS, ","));
}

applicationRouterConfig routerConfig(int socksPort, const std::string& trafficMode,
                                     const std::vector<std::string>& domains,
                                     const applicationRouterOptions& opts) {
  applicationRouterConfig c;
  // Chosen once and kept in the configuration: the start later waits for an adapter of exactly
  // this name.
  c.TunName = nextDirectTunName(applicationRouterDefaultTunName);
  c.MTU = applicationRouterMTU(opts.mtu);
  c.ProxyPort = socksPort;
  // Anything other than "only_domains", an empty string included, becomes "exclude", where traffic
  // that matches no rule takes the VPN.
  c.Mode = trafficMode == "only_domains" ? "only" : "exclude";
  c.Applications = applicationProcessRules(opts.applications);
  c.Domains = domains;
  c.PhysicalInterface = opts.physicalInterface;
  for (const base::ipAddress& a : opts.physicalDNS) {
    if (a.isValid()) c.PhysicalDNS.push_back(a.String());
  }
  c.VPNDNS = opts.vpnDNS;
  // A lookup cannot be tied to the program behind it. Once programs are selected in only mode, the
  // default resolver is therefore the VPN's, or their names would be asked on the physical
  // network. Exclude mode needs no flag, since its default resolver is the VPN's anyway.
  c.ForceVPNDNSDefault = c.Mode == "only" && !c.Applications.empty();
  c.DNSLogPath = opts.dnsLogPath;
  c.VPNProtocol = opts.protocol;
  return c;
}

}  // namespace

int applicationRouterMTU(int mtu) {
  // 1420 gives 1400 and 0 gives 1360 - 20 = 1340. 1290 would give 1270 and is raised to 1280.
  int m = mtu >= 1280 && mtu <= 1420 ? mtu : 1360;
  return std::max(m - 20, 1280);
}

std::vector<std::string> applicationProcessRules(const std::vector<std::string>& applications) {
  // Both lists grow together: keys holds the lowercase forms for comparison, out the entries as
  // first written. "C:\Apps\a.exe" followed by "c:\apps\A.EXE" leaves only the first.
  std::vector<std::string> out, keys;
  for (const std::string& a : applications) {
    std::string entry(base::trimSpace(a));
    if (entry.empty()) continue;
    // Only absolute paths are cleaned; a bare program name stays as it is.
    if (base::winpath::isAbs(entry)) entry = base::winpath::clean(entry);
    std::string key = base::winpath::toLower(entry);
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
    keys.push_back(std::move(key));
    out.push_back(std::move(entry));
  }
  return out;
}

base::Result<interfaceLUID> waitForInterfaceLUID(const std::string& name,
                                                 std::chrono::nanoseconds limit) {
  constexpr auto poll = std::chrono::milliseconds(100);
  auto deadline = std::chrono::steady_clock::now() + limit;
  // The limit is tested before each look, so a limit of zero fails without looking, and the last
  // pause can overrun the deadline by up to one poll.
  while (std::chrono::steady_clock::now() < deadline) {
    auto list = listNetworkInterfaces();
    // A failed listing, or an adapter whose LUID is not ready, counts as not there yet and is
    // tried again rather than reported.
    if (list.ok()) {
      for (const networkInterface& i : *list) {
        if (!base::winpath::equalFold(i.name, name)) continue;
        if (auto luid = interfaceIndexToLUID(i.index); luid.ok()) return *luid;
      }
    }
    std::this_thread::sleep_for(poll);
  }
  return base::errorf("Windows не создал интерфейс маршрутизации программ %s", name);
}

base::Error applicationRouterCleanupTransferredError(interfaceLUID luid) {
  // Wraps errTunnelCleanupIncomplete, so a caller can recognise the state whatever text surrounds
  // it.
  return base::errorf(
      "%w: ownership of partially started application router transferred to bounded cleanup; "
      "interface_luid=%d",
      errTunnelCleanupIncomplete, luid);
}

applicationRouterLeaseOps defaultApplicationRouterLeaseOps() {
  applicationRouterLeaseOps ops;
  ops.configureWintun = [] { return wintun::configureEmbeddedWintun(); };
  ops.create = [](applicationRouterConfig c) { return newApplicationRouter(std::move(c)); };
  ops.start = [](applicationRouter& r) { return r.Start(); };
  ops.waitLUID = [](const std::string& name, std::chrono::nanoseconds limit) {
    return waitForInterfaceLUID(name, limit);
  };
  ops.configure = configureInterface;
  ops.requireFlush = requireWindowsDNSResolverCacheFlush;
  ops.flushBestEffort = flushWindowsDNSResolverCacheBestEffort;
  return ops;
}

applicationRouterLease startApplicationRouterOnPhysicalLease(
    int socksPort, const std::string& trafficMode, const std::vector<base::ipPrefix>& bypass,
    const std::vector<std::string>& domains, const applicationRouterOptions& opts) {
  return startApplicationRouterOnPhysicalLeaseWith(socksPort, trafficMode, bypass, domains, opts,
                                                   defaultApplicationRouterLeaseOps());
}

applicationRouterLease startApplicationRouterOnPhysicalLeaseWith(
    int socksPort, const std::string& trafficMode, const std::vector<base::ipPrefix>& bypass,
    const std::vector<std::string>& domains, const applicationRouterOptions& opts,
    const applicationRouterLeaseOps& ops) {
  // Until the router is created there is nothing to release, and the null router in the lease
  // tells the caller so.
  if (auto err = ops.configureWintun()) return {nullptr, interfaceLUID(), err};
  applicationRouterConfig c = routerConfig(socksPort, trafficMode, domains, opts);
  auto created = ops.create(c);
  if (!created.ok()) return {nullptr, interfaceLUID(), created.error()};
  applicationRouterLease lease{*created, interfaceLUID(), {}};
  // From here every failure leaves through this lambda, which keeps the router in the lease. It
  // reads lease.luid when called, so a failure before the adapter is found carries the default
  // LUID. The flush returns nothing and cannot hide the original error.
  auto fail = [&](const char* reason, const base::Error& err) {
    ops.flushBestEffort(reason);
    lease.err = base::join(err, applicationRouterCleanupTransferredError(lease.luid));
    return lease;
  };
  // Start may have failed half way with an adapter already present, so this too counts as a router
  // to clean up.
  if (auto err = ops.start(*lease.router)) return fail("policy-router-start-failed", err);
  auto luid = ops.waitLUID(c.TunName, ops.adapterWait);
  if (!luid.ok()) return fail("policy-interface-discovery-failed", luid.error());
  lease.luid = *luid;
  auto address = base::ipPrefix::parse(applicationRouterAddress);
  auto dns = base::ipAddress::parse(applicationRouterDNSServer);
  auto route = base::ipPrefix::parse("0.0.0.0/0");
  if (auto err =
          ops.configure(lease.luid, *address, {*dns}, static_cast<uint32_t>(c.MTU), {*route}))
    return fail("policy-interface-config-failed", err);
  int domainCount = static_cast<int>(domains.size());
  // A name cached earlier would be answered without a query reaching the router, and the domain
  // rules would miss it. A failed flush therefore fails the whole start.
  if (auto err = ops.requireFlush("split-dns-policy-installed", domainCount))
    return fail("policy-dns-flush-failed", err);
  logActive(c, bypass, domains.size());
  return lease;
}

base::Error closeApplicationRouterAfterFailedSetup(interfaceLUID luid, const closablePtr& router,
                                                   const std::string& reason) {
  return closeApplicationRouterAfterFailedSetupWith(
      luid, router, reason,
      [](const scopedTransitionPolicy& p, std::chrono::nanoseconds limit) {
        return releasePartialScopedTransitionPolicy(p.router, p.luid, limit);
      },
      flushWindowsDNSResolverCacheBestEffort);
}

base::Error closeApplicationRouterAfterFailedSetupWith(
    interfaceLUID luid, const closablePtr& router, const std::string& reason,
    const partialPolicyReleaseOperation& release,
    const std::function<void(std::string_view)>& flush) {
  // Works with a default LUID too, when the adapter was never found.
  releaseOutcome r = release(scopedTransitionPolicy{router, luid}, kPartialReleaseLimit);
  // Done after the release and whatever its outcome, so that answers given by the router do not
  // linger in the cache.
  flush(reason);
  // A released router may still carry an error, which is passed on without the incomplete cleanup
  // mark.
  if (r.released) return r.err;
  // The mark is joined even when r.err is empty, so a release without proof never looks like
  // success.
  return base::join(applicationRouterCleanupTransferredError(luid), r.err);
}

}  // namespace tessaline
