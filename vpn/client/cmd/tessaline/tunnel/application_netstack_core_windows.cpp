/*
 * Runs a user-space tunnel device on a user-space network stack and puts an application router in
 * front of it, reached through a SOCKS server on that stack. A transport finds the route to its
 * server, then creates the stack, the device and the SOCKS server; finishNetstackCore follows with
 * the protected router, the kill switch and the leak monitor. The steps share one netstackCore,
 * which holds their results and an undo list that grows as they succeed. On failure that list is
 * run; on success the records are copied into a tunnel handle.
 */
#include "vpn/client/cmd/tessaline/tunnel/application_netstack_core_windows.h"

#include <cstdio>

#include "platform/wg/device.h"
#include "platform/wg/netstack_tun.h"
#include "vpn/client/cmd/tessaline/leak/application_kill_switch_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/best_route_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/tunnel_interface_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/device_config_windows.h"

namespace tessaline {
namespace {

// Lets the handle keep the stack as a closable. It shares ownership, so the stack can outlive the
// core that created it.
struct stackClosable final : closable {
  explicit stackClosable(std::shared_ptr<netstack::Stack> s) : stack(std::move(s)) {}
  base::Error Close() override { return stack->Close(); }
  std::shared_ptr<netstack::Stack> stack;
};

}  // namespace

applicationNetstackCoreOps defaultApplicationNetstackCoreOps() {
  applicationNetstackCoreOps ops;
  ops.route.resolveEndpoint = resolveEndpointIPv4;
  ops.route.bestRoute = [](const base::ipAddress& server) { return getBestRouteToIPv4(server); };
  ops.route.routeAround = routeAroundTunnel;
  ops.route.removeRouteAround = removeRouteAroundTunnelChecked;
  ops.startProtectedRouter = [](const protectedApplicationRouterRequest& req) {
    return startProtectedApplicationRouter(req);
  };
  ops.rollbackProtectedRouter = [](const protectedRouterRollback& r) {
    return closeProtectedApplicationRouterAfterFailedSetup(r);
  };
  ops.killSwitch = [](const std::string& dir, const defaultRoute& physical, uint64_t luid,
                      const defaultRouteV6& ipv6, bool blocked,
                      const std::vector<interfaceDNS>& dns) {
    return enableApplicationIPv4KillSwitchWriteAhead(dir, physical, luid, ipv6, blocked, dns);
  };
  ops.startMonitor = [](const std::string& dir, const defaultRoute& physical, bool blockV4,
                        const std::vector<defaultRoute>& v4, uint64_t luid,
                        const defaultRouteV6& ipv6, bool blocked,
                        const std::vector<interfaceDNS>& dns) {
    return startApplicationNativeLeakMonitor(dir, physical, blockV4, v4, luid, ipv6, blocked, dns);
  };
  ops.createStack = [](const base::ipAddress& local, const std::vector<base::ipAddress>& dns,
                       int mtu) { return netstack::createNetTun({local}, dns, size_t(mtu)); };
  ops.startSocks = [](const std::shared_ptr<netstack::Stack>& stack, const std::string& label) {
    return startAWGSocksServer(stack, {label});
  };
  ops.closeComponent = closeTunnelComponent;
  ops.now = [] { return std::chrono::system_clock::now(); };
  return ops;
}

base::Error netstackCore::routeToServer(std::string_view endpoint) {
  auto r = tessaline::routeToServer(ops.route, endpoint, names.label, undo);
  if (!r.ok()) return r.error();
  server = r->server;
  physical = r->physical;
  routeOwned = r->owned;
  return {};
}

// Queues a close under a readable name: component "amneziawg" and step "socks" give
// "amneziawg-socks". The closure has its own copies of the name and the slot, so it does not read
// the core when it runs.
void netstackCore::closeOnUndo(const std::string& step, closeOperation close) {
  undo.push_back([close = std::move(close), name = names.component + "-" + step,
                  closeComponent = ops.closeComponent] { return closeComponent(name, close); });
}

base::Error netstackCore::createStack(const base::ipPrefix& prefix, int64_t configuredMTU) {
  // Settled once here and reused for the packet bind and the router request, so that they work
  // with the same MTU as the stack.
  stackMTU = nativeAWGTunMTU(configuredMTU);
  auto s = ops.createStack(prefix.addr(), parseDNS(cfg.DNS), stackMTU);
  if (!s.ok()) return s.error();
  stack = *s;
  closeOnUndo("netstack-tun", [st = stack] { return st->Close(); });
  return {};
}

// Needs createStack to have run, as it reads both stack and stackMTU. Its undo step is queued
// after the stack's, so on failure the device closes before the stack beneath it.
void netstackCore::createDevice() {
  auto tun = wg::netstackTun(stack);
  auto bind = loggedStandardNetBind(names.label, "userspace_netstack", stackMTU,
                                    static_cast<int>(tun->batchSize()));
  dev = wrapAWGDevice(std::make_unique<wg::Device>(
      tun, bind, wg::newLogger(wg::LogLevel::error, names.logPrefix, stdout)));
  closeOnUndo("device", [d = dev] {
    d->Close();
    return base::Error();
  });
}

// Must come before protectedRouter and handle, which both read the port from socks.
base::Error netstackCore::startSocks() {
  auto srv = ops.startSocks(stack, names.label);
  if (!srv.ok()) return srv.error();
  socks = *srv;
  closeOnUndo("socks", [p = socks] { return p->Close(); });
  return {};
}

base::Error netstackCore::protectedRouter() {
  protectedApplicationRouterRequest req{socks->Port(),
                                        policy.mode,
                                        policy.bypassPrefixes,
                                        policy.domains,
                                        policy.applications,
                                        physical,
                                        stackMTU,
                                        dnsStrings(cfg.DNS),
                                        dir,
                                        cfg.DNSRoutingLogPath,
                                        cfg.Transport};
  router = ops.startProtectedRouter(req);
  // A failed start returns before the rollback is queued, so undo then covers just the transport
  // and the route.
  if (router.err) return router.err;
  // Runs first on a later failure, with the records as they are by then.
  undo.push_back([this] {
    // The closure captures this instead of copies, because protect changes gatewaysV4,
    // killSwitchOn and the barriers later. The core must therefore stay at its address until the
    // rollbacks have run.
    protectedRouterRollback r;
    r.luid = router.luid;
    r.router = router.router;
    r.runFolder = dir;
    r.physicalRoutesV4 = gatewaysV4;
    r.killSwitchOn = killSwitchOn;
    r.ipv6Blocked = router.barriers.ipv6Blocked;
    r.physical = physical;
    r.ipv6Route = router.barriers.ipv6Snapshot;
    r.blockedDNS = router.barriers.dns;
    r.dnsBarrier = router.dnsBarrier;
    r.reason = names.component + "-setup-rollback";
    return ops.rollbackProtectedRouter(r);
  });
  return {};
}

// Runs after protectedRouter, whose LUID and barrier records it passes on. It queues no undo step
// of its own, since the router's rollback already reads the fields changed here.
base::Error netstackCore::protect() {
  bool lists = policy.hasRules();
  // The two flags are never both true. With cfg.KillSwitch set, a policy with rules gives scoped
  // on and full off; one without rules gives the reverse, except in mode "only_domains", where
  // both stay off.
  scopedKillSwitchOn = cfg.KillSwitch && lists;
  killSwitchOn = cfg.KillSwitch && !lists && policy.mode != "only_domains";
  if (killSwitchOn) {
    auto routes = ops.killSwitch(dir, physical, router.luid, router.barriers.ipv6Snapshot,
                                 router.barriers.ipv6Blocked, router.barriers.dns);
    // The gateways are saved before the error check, so that if a failed call still returns some,
    // the rollback receives them.
    if (routes.hasValue()) gatewaysV4 = routes.value();
    if (!routes.ok()) return routes.error();
  }
  auto m = ops.startMonitor(dir, physical, killSwitchOn, gatewaysV4, router.luid,
                            router.barriers.ipv6Snapshot, router.barriers.ipv6Blocked,
                            router.barriers.dns);
  // The snapshot is taken over even when the monitor failed to start, since the queued rollback
  // reads these fields. Checking m.err first would leave it with the values from before the start.
  gatewaysV4 = m.snapshot.GatewaysV4;
  router.barriers.dns = cloneNativeLeakMonitorDNS(m.snapshot.DNS);
  router.barriers.ipv6Snapshot = m.snapshot.GatewayV6;
  router.barriers.ipv6Blocked = m.snapshot.IPv6Blocked;
  if (m.err) return m.err;
  monitor = m.monitor;
  return {};
}

// Call it after protect, which replaces the gateway and barrier records copied here with the
// monitor's snapshot. The undo list is not carried over; the handle shares the device, stack,
// SOCKS server and router instead.
tunnelHandlePtr netstackCore::handle() {
  auto h = std::make_shared<tunnelHandle>();
  h->dev = dev;
  h->tunDevice = std::make_shared<stackClosable>(stack);
  h->bridge = bridge;
  h->appProxy = socks;
  // Health checks use the same SOCKS port that the router was given, so they pass through the
  // stack too.
  h->healthProxyPort = socks->Port();
  h->serverIP = server;
  h->serverRouteOwned = routeOwned;
  h->endpointRoute = physical;
  h->origGateway = physical;
  h->nativeProtocol = names.label;
  h->lastHealthCheck = ops.now();
  h->appRouter = router.router;
  h->luid = router.luid;
  h->killSwitchOn = killSwitchOn;
  h->scopedKillSwitchOn = scopedKillSwitchOn;
  h->configuredByWorker = true;
  h->origGatewaysV4 = gatewaysV4;
  h->ipv6Blocked = router.barriers.ipv6Blocked;
  h->origGatewayV6 = router.barriers.ipv6Snapshot;
  h->blockedDNS = cloneNativeLeakMonitorDNS(router.barriers.dns);
  h->nativeLeakMonitor = monitor;
  h->dnsBarrier = router.dnsBarrier;
  h->dir = dir;
  return h;
}

// Takes the transport's error so that a failure in either half ends in the same rollback. With err
// already set it starts nothing more and runs just the undo steps queued so far.
bringUpResult finishNetstackCore(netstackCore& core, base::Error err) {
  if (!err) err = core.protectedRouter();
  if (!err) err = core.protect();
  if (!err) return core.handle();
  recordTunnelSetupCleanup(err, runTunnelSetupRollbacks(core.undo));
  return err;
}

}  // namespace tessaline
