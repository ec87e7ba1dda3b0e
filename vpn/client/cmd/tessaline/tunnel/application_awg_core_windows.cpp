#include "vpn/client/cmd/tessaline/tunnel/application_awg_core_windows.h"

#include <cstdio>

#include "base/format.h"
#include "base/strings.h"
#include "platform/netstack/stack.h"
#include "platform/wg/netstack_tun.h"
#include "vpn/client/cmd/tessaline/diag/diagnostic_windows.h"
#include "vpn/client/cmd/tessaline/leak/application_kill_switch_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/best_route_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/tunnel_interface_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/awg_socks_server_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/device_config_windows.h"

namespace tessaline {
namespace {

struct stackClosable final : closable {
  explicit stackClosable(std::shared_ptr<netstack::Stack> s) : stack(std::move(s)) {}
  base::Error Close() override { return stack->Close(); }
  std::shared_ptr<netstack::Stack> stack;
};

// One bring-up; the undo list and the records its rollback reads are its own.
struct awgCore {
  const std::string& dir;
  const trafficPolicy& policy;
  const workerConfig& cfg;
  const applicationAWGCoreOps& ops;
  undoList undo;
  base::ipAddress server;
  defaultRoute physical;
  bool routeOwned = false;
  int stackMTU = 0;
  std::shared_ptr<netstack::Stack> stack;
  std::shared_ptr<awgDevice> dev;
  std::shared_ptr<awgSocksServer> socks;
  protectedApplicationRouter router;
  bool killSwitchOn = false, scopedKillSwitchOn = false;
  std::vector<defaultRoute> gatewaysV4;
  nativeLeakMonitorPtr monitor;

  base::Error routeToServer();
  base::Error transport();
  base::Error protectedRouter();
  base::Error protect();
  tunnelHandlePtr handle();
};

base::Error awgCore::routeToServer() {
  if (!allowedIPsCarryAllIPv4(cfg.AllowedIPs))
    return base::newError(
        "сервер не разрешает полный IPv4-туннель, необходимый для маршрутизации программ");
  auto r = tessaline::routeToServer(
      {ops.resolveEndpoint, ops.bestRoute, ops.routeAround, ops.removeRouteAround},
      cfg.AmneziaWGEndpoint, "AmneziaWG", undo);
  if (!r.ok()) return r.error();
  server = r->server;
  physical = r->physical;
  routeOwned = r->owned;
  return {};
}

base::Error awgCore::transport() {
  auto prefix = base::ipPrefix::parse(base::trimSpace(cfg.AmneziaWGAddress));
  if (!prefix)
    return base::errorf("некорректный адрес AmneziaWG %q: %w", cfg.AmneziaWGAddress,
                        base::newError("not an IP address with a prefix length"));
  stackMTU = nativeAWGTunMTU(cfg.AmneziaWGMTU);
  auto s = netstack::createNetTun({prefix->addr()}, parseDNS(cfg.DNS), stackMTU);
  if (!s.ok()) return base::errorf("не удалось создать userspace AmneziaWG: %w", s.error());
  stack = *s;
  undo.push_back([st = stack] {
    return closeTunnelComponent("amneziawg-netstack-tun", [st] { return st->Close(); });
  });
  auto tun = wg::netstackTun(stack);
  auto bind = loggedStandardNetBind("AmneziaWG", "userspace_netstack", stackMTU,
                                    static_cast<int>(tun->batchSize()));
  dev = wrapAWGDevice(std::make_unique<wg::Device>(
      tun, bind, wg::newLogger(wg::LogLevel::error, "tessaline-awg-apps: ", stdout)));
  undo.push_back([d = dev] {
    return closeTunnelComponent("amneziawg-device", [d] {
      d->Close();
      return base::Error();
    });
  });
  auto text = buildAmneziaWGUAPIConfig(cfg);
  if (!text.ok()) return text.error();
  if (auto e = dev->IpcSet(*text)) return base::errorf("не удалось настроить AmneziaWG: %w", e);
  if (auto e = dev->Up()) return base::errorf("не удалось поднять AmneziaWG: %w", e);
  auto srv = startAWGSocksServer(stack, {"AmneziaWG"});
  if (!srv.ok()) return srv.error();
  socks = *srv;
  undo.push_back(
      [p = socks] { return closeTunnelComponent("amneziawg-socks", [p] { return p->Close(); }); });
  return {};
}

base::Error awgCore::protectedRouter() {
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
  if (router.err) return router.err;
  // Runs first on a later failure, with the records as they are by then.
  undo.push_back([this] {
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
    r.reason = "amneziawg-setup-rollback";
    return ops.rollbackProtectedRouter(r);
  });
  return {};
}

base::Error awgCore::protect() {
  bool lists = policy.hasRules();
  scopedKillSwitchOn = cfg.KillSwitch && lists;
  killSwitchOn = cfg.KillSwitch && !lists && policy.mode != "only_domains";
  if (killSwitchOn) {
    auto routes = ops.killSwitch(dir, physical, router.luid, router.barriers.ipv6Snapshot,
                                 router.barriers.ipv6Blocked, router.barriers.dns);
    if (routes.hasValue()) gatewaysV4 = routes.value();
    if (!routes.ok()) return routes.error();
  }
  auto m = ops.startMonitor(dir, physical, killSwitchOn, gatewaysV4, router.luid,
                            router.barriers.ipv6Snapshot, router.barriers.ipv6Blocked,
                            router.barriers.dns);
  gatewaysV4 = m.snapshot.GatewaysV4;
  router.barriers.dns = cloneNativeLeakMonitorDNS(m.snapshot.DNS);
  router.barriers.ipv6Snapshot = m.snapshot.GatewayV6;
  router.barriers.ipv6Blocked = m.snapshot.IPv6Blocked;
  if (m.err) return m.err;
  monitor = m.monitor;
  return {};
}

tunnelHandlePtr awgCore::handle() {
  auto h = std::make_shared<tunnelHandle>();
  h->dev = dev;
  h->tunDevice = std::make_shared<stackClosable>(stack);
  h->appProxy = socks;
  h->healthProxyPort = socks->Port();
  h->serverIP = server;
  h->serverRouteOwned = routeOwned;
  h->endpointRoute = physical;
  h->origGateway = physical;
  h->nativeProtocol = "AmneziaWG";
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

}  // namespace

applicationAWGCoreOps defaultApplicationAWGCoreOps() {
  applicationAWGCoreOps ops;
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
  ops.now = [] { return std::chrono::system_clock::now(); };
  return ops;
}

bringUpResult bringUpApplicationAWGCore(const std::string& dir, const transitionGuardPtr& guard,
                                        const trafficPolicy& policy, const workerConfig& cfg) {
  return bringUpApplicationAWGCoreWith(dir, guard, policy, cfg, defaultApplicationAWGCoreOps());
}

bringUpResult bringUpApplicationAWGCoreWith(const std::string& dir, const transitionGuardPtr& guard,
                                            const trafficPolicy& policy, const workerConfig& cfg,
                                            const applicationAWGCoreOps& ops) {
  // The guard's relay attachment comes with the guard.
  if (guard)
    return base::newError(
        "AmneziaWG application core behind the scoped transition guard is not "
        "part of this build");
  awgCore c{dir, policy, cfg, ops};
  base::Error err = c.routeToServer();
  if (!err) err = c.transport();
  if (!err) err = c.protectedRouter();
  if (!err) err = c.protect();
  if (!err) return c.handle();
  recordTunnelSetupCleanup(err, runTunnelSetupRollbacks(c.undo));
  return err;
}

}  // namespace tessaline
