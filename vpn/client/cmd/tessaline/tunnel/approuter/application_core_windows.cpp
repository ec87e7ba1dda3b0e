/*
 * Supplies the steps that application cores have in common, in two variants. Without a transition
 * guard, ownProtectedRouter starts a router for the core's SOCKS port, then adds the kill switch
 * and the leak monitor. With one, guardAttachment attaches the port to the guard's relay instead.
 * Both gather results in their members and write them through handOver to the handle that
 * newApplicationCoreHandle made. Their outside calls go through the slots of applicationCoreOps,
 * so a caller can replace them.
 */
#include "vpn/client/cmd/tessaline/tunnel/approuter/application_core_windows.h"

#include <mutex>

#include "vpn/client/cmd/tessaline/diag/diagnostic_windows.h"
#include "vpn/client/cmd/tessaline/guard/scoped_transition_admission_windows.h"
#include "vpn/client/cmd/tessaline/leak/application_kill_switch_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/best_route_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/device_config_windows.h"

namespace tessaline {

applicationCoreOps defaultApplicationCoreOps() {
  applicationCoreOps ops;
  ops.resolveEndpoint = resolveEndpointIPv4;
  ops.bestRoute = [](const base::ipAddress& server) { return getBestRouteToIPv4(server); };
  ops.routeAround = routeAroundTunnel;
  ops.removeRouteAround = removeRouteAroundTunnelChecked;
  ops.startProtectedRouter = [](const protectedApplicationRouterRequest& req) {
    return startProtectedApplicationRouter(req);
  };
  ops.rollbackProtectedRouter = [](const protectedRouterRollback& r) {
    return closeProtectedApplicationRouterAfterFailedSetup(r);
  };
  ops.killSwitch = [](const std::string& dir, const defaultRoute& physical, interfaceLUID luid,
                      const defaultRouteV6& ipv6, bool blocked,
                      const std::vector<interfaceDNS>& dns) {
    return enableApplicationIPv4KillSwitchWriteAhead(dir, physical, luid, ipv6, blocked, dns);
  };
  ops.startMonitor = [](const std::string& dir, const defaultRoute& physical, bool blockV4,
                        const std::vector<defaultRoute>& v4, interfaceLUID luid,
                        const defaultRouteV6& ipv6, bool blocked,
                        const std::vector<interfaceDNS>& dns) {
    return startApplicationNativeLeakMonitor(dir, physical, blockV4, v4, luid, ipv6, blocked, dns);
  };
  ops.now = [] { return std::chrono::system_clock::now(); };
  ops.accepts = acceptsCandidate;
  ops.endpointRoute = [](const scopedTransitionGuardPtr& guard, const base::ipAddress& endpoint) {
    return candidateEndpointRoute(guard, endpoint);
  };
  ops.attachProxy = attachProxy;
  return ops;
}

// Copies just the route slots out of ops. With a guard, bestRoute is swapped for a closure that
// asks the guard, while the other route slots stay as they were. The closure keeps its own copies
// of the slot and the guard pointer, so the result does not depend on ops staying alive.
serverRouteOps candidateRouteOps(const applicationCoreOps& ops,
                                 const scopedTransitionGuardPtr& guard) {
  serverRouteOps r = ops;
  if (guard) {
    r.bestRoute = [endpointRoute = ops.endpointRoute, guard](const base::ipAddress& server) {
      return endpointRoute(guard, server);
    };
  }
  return r;
}

// If the attachment fails, lease_ stays empty and proxyPort_ stays 0, so healthProxyPort and
// handOver are meaningful only after a success.
base::Error guardAttachment::attach(int socksPort, std::string_view protocol,
                                    const trafficPolicy& policy) {
  auto lease = ops_.attachProxy(guard_, socksPort);
  if (!lease.ok()) return lease.error();
  lease_ = *lease;
  {
    // The port is read under the guard's mutex, after the attachment. The lock covers this read
    // alone and is not held while attaching or logging.
    std::lock_guard lock(guard_->mu);
    proxyPort_ = guard_->proxyPort;
  }
  diagnosticLogf(
      "scoped transition candidate transport ready for validation; protocol=%s proxy_port=%d "
      "traffic_mode=%s domains=%d applications=%d",
      protocol, proxyPort_, policy.mode, static_cast<uint64_t>(policy.domains.size()),
      static_cast<uint64_t>(policy.applications.size()));
  return {};
}

// Marks the scoped kill switch on unconditionally, unlike ownProtectedRouter, which derives the
// flag from the settings and the policy.
void guardAttachment::handOver(tunnelHandle& h) const {
  h.router.transitionLease = lease_;
  h.router.scopedKillSwitchOn = true;
}

// Queues nothing itself: it returns the rollback, and the caller places it in the undo order. A
// failed start returns the router's error and no rollback.
base::Result<undoAction> ownProtectedRouter::start(int socksPort, int mtu,
                                                   const trafficPolicy& policy,
                                                   const workerConfig& cfg, std::string reason) {
  protectedApplicationRouterRequest req{
      socksPort,    policy.mode, policy.bypassPrefixes, policy.domains, policy.applications,
      physical_,    mtu,         dnsStrings(cfg.DNS),   dir_,           cfg.DNSRoutingLogPath,
      cfg.Transport};
  router_ = ops_.startProtectedRouter(req);
  if (router_.err) return router_.err;
  // Capturing this lets the rollback see gatewaysV4_, killSwitchOn_ and the barriers as protect
  // leaves them. The reason is moved in because the parameter ends with this call.
  return undoAction([this, reason = std::move(reason)] {
    protectedRouterRollback r;
    r.luid = router_.luid;
    r.router = router_.router;
    r.runFolder = dir_;
    r.physicalRoutesV4 = gatewaysV4_;
    r.killSwitchOn = killSwitchOn_;
    r.ipv6Blocked = router_.barriers.ipv6Blocked;
    r.physical = physical_;
    r.ipv6Route = router_.barriers.ipv6Snapshot;
    r.blockedDNS = router_.barriers.dns;
    r.dnsBarrier = router_.dnsBarrier;
    r.reason = reason;
    return ops_.rollbackProtectedRouter(r);
  });
}

// Call it after start has succeeded, since the LUID and the barrier records come from router_. It
// hands back no undo action, because the one from start covers the fields changed here.
base::Error ownProtectedRouter::protect(const trafficPolicy& policy, const workerConfig& cfg) {
  bool lists = policy.hasRules();
  // With cfg.KillSwitch on, rules in the policy select the scoped switch and leave the full one
  // off. Without rules the full one is chosen, unless the mode is "only_domains", which gets
  // neither.
  scopedKillSwitchOn_ = cfg.KillSwitch && lists;
  killSwitchOn_ = cfg.KillSwitch && !lists && policy.mode != "only_domains";
  // A reference and not a copy: the updates below must reach router_, where the rollback and
  // handOver read them.
  auto& b = router_.barriers;
  if (killSwitchOn_) {
    auto routes =
        ops_.killSwitch(dir_, physical_, router_.luid, b.ipv6Snapshot, b.ipv6Blocked, b.dns);
    // Stored ahead of the error check, so gateways returned with an error still reach the
    // rollback.
    if (routes.hasValue()) gatewaysV4_ = routes.value();
    if (!routes.ok()) return routes.error();
  }
  auto m = ops_.startMonitor(dir_, physical_, killSwitchOn_, gatewaysV4_, router_.luid,
                             b.ipv6Snapshot, b.ipv6Blocked, b.dns);
  // These records replace the old ones before m.err is looked at, so a rollback after a failed
  // monitor start works from the monitor's latest snapshot.
  gatewaysV4_ = m.snapshot.GatewaysV4;
  b.dns = cloneNativeLeakMonitorDNS(m.snapshot.DNS);
  b.ipv6Snapshot = m.snapshot.GatewayV6;
  b.ipv6Blocked = m.snapshot.IPv6Blocked;
  if (m.err) return m.err;
  monitor_ = m.monitor;
  return {};
}

// Must follow protect; before it the kill-switch flags are false, and the gateway list and the
// monitor are empty.
void ownProtectedRouter::handOver(tunnelHandle& h) const {
  h.router.appRouter = router_.router;
  h.luid = router_.luid;
  h.killSwitchOn = killSwitchOn_;
  h.router.scopedKillSwitchOn = scopedKillSwitchOn_;
  h.configuredByWorker = true;
  h.origGatewaysV4 = gatewaysV4_;
  h.ipv6Blocked = router_.barriers.ipv6Blocked;
  h.origGatewayV6 = router_.barriers.ipv6Snapshot;
  h.blockedDNS = cloneNativeLeakMonitorDNS(router_.barriers.dns);
  h.nativeLeakMonitor = monitor_;
  h.dnsBarrier = router_.dnsBarrier;
  h.dir = dir_;
}

// The physical route fills both endpointRoute and origGateway. The health port is a parameter
// because its source differs: the core's own SOCKS port or the guard's relay port. The fields that
// depend on the variant are left to handOver.
tunnelHandlePtr newApplicationCoreHandle(const serverRoute& route, const std::string& protocol,
                                         int64_t healthProxyPort, const applicationCoreOps& ops) {
  auto h = std::make_shared<tunnelHandle>();
  h->router.healthProxyPort = healthProxyPort;
  h->serverIP = route.server;
  h->serverRouteOwned = route.owned;
  h->endpointRoute = route.physical;
  h->origGateway = route.physical;
  h->nativeProtocol = protocol;
  h->lastHealthCheck = ops.now();
  return h;
}

}  // namespace tessaline
