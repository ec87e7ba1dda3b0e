/*
 * Brings up an AmneziaWG tunnel that runs on a userspace network stack and is reached through a
 * local SOCKS server. The stages run in a fixed order: the route to the server, then stack, device
 * and SOCKS server, then the protected router, which needs the port and MTU set before it. Each
 * stage adds its undo steps to one list; a failure runs that list, while success passes the
 * running parts to the returned handle.
 */
#include "vpn/client/cmd/tessaline/tunnel/application_awg_core_windows.h"

#include <cstdio>

#include "base/format.h"
#include "base/strings.h"
#include "platform/netstack/stack.h"
#include "platform/wg/netstack_tun.h"
#include "vpn/client/cmd/tessaline/diag/diagnostic_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/tunnel_interface_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/awg_socks_server_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/device_config_windows.h"

namespace tessaline {
namespace {

// Adapts the stack to the closable interface the handle stores, and shares ownership so the stack
// lives as long as the handle needs it.
struct stackClosable final : closable {
  explicit stackClosable(std::shared_ptr<netstack::Stack> s) : stack(std::move(s)) {}
  base::Error Close() override { return stack->Close(); }
  std::shared_ptr<netstack::Stack> stack;
};

// One bring-up; the undo list and the records its rollback reads are its own.
struct awgCore {
  // The order of the members matters. The first four are filled by position where the object is
  // created, and own is initialised from ops, dir and route, so these must be declared before it.
  // The references are borrowed from the caller and hold only during the bring-up.
  const std::string& dir;
  const trafficPolicy& policy;
  const workerConfig& cfg;
  const applicationAWGCoreOps& ops;
  undoList undo;
  serverRoute route;
  ownProtectedRouter own{ops, dir, route.physical};
  int stackMTU = 0;
  std::shared_ptr<netstack::Stack> stack;
  std::shared_ptr<awgDevice> dev;
  std::shared_ptr<awgSocksServer> socks;

  base::Error routeToServer();
  base::Error transport();
  base::Error protectedRouter();
  tunnelHandlePtr handle();
};

base::Error awgCore::routeToServer() {
  // Checked before any route is touched, so a refusal here leaves nothing to undo.
  if (!allowedIPsCarryAllIPv4(cfg.AllowedIPs))
    return base::newError(
        "сервер не разрешает полный IPv4-туннель, необходимый для маршрутизации программ");
  // The qualified name is needed: inside the class, the method of the same name hides the free
  // function.
  auto r = tessaline::routeToServer(ops, cfg.AmneziaWGEndpoint, "AmneziaWG", undo);
  if (!r.ok()) return r.error();
  route = *r;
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
  // Registered right after creation, so any later failure closes the stack. The closure holds its
  // own shared pointer and does not depend on the member.
  undo.push_back([st = stack] {
    return closeTunnelComponent("amneziawg-netstack-tun", [st] { return st->Close(); });
  });
  auto tun = wg::netstackTun(stack);
  auto bind = loggedStandardNetBind("AmneziaWG", "userspace_netstack", stackMTU,
                                    static_cast<int>(tun->batchSize()));
  dev = wrapAWGDevice(std::make_unique<wg::Device>(
      tun, bind, wg::newLogger(wg::LogLevel::error, "tessaline-awg-apps: ", stdout)));
  // Pushed before the device is configured or brought up, so a failure in IpcSet or Up still
  // closes it.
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
  // Started last, once the device is up, so the port accepts no connections before the tunnel
  // behind it has been configured.
  auto srv = startAWGSocksServer(stack, {"AmneziaWG"});
  if (!srv.ok()) return srv.error();
  socks = *srv;
  undo.push_back(
      [p = socks] { return closeTunnelComponent("amneziawg-socks", [p] { return p->Close(); }); });
  return {};
}

base::Error awgCore::protectedRouter() {
  // Needs the SOCKS server's port and the MTU, both set by transport(). The rollback it returns is
  // registered before protect() runs, so a failure there is undone too.
  auto rollback = own.start(socks->Port(), stackMTU, policy, cfg, "amneziawg-setup-rollback");
  if (!rollback.ok()) return rollback.error();
  // Runs first on a later failure, with the records as they are by then.
  undo.push_back(std::move(*rollback));
  return own.protect(policy, cfg);
}

// Valid only after all three stages have succeeded, as it dereferences socks. The undo list is not
// run on this path; the handle takes over the device, stack, proxy and the router's records.
tunnelHandlePtr awgCore::handle() {
  auto h = newApplicationCoreHandle(route, "AmneziaWG", socks->Port(), ops);
  h->dev = dev;
  h->tunDevice = std::make_shared<stackClosable>(stack);
  h->appProxy = socks;
  own.handOver(*h);
  return h;
}

}  // namespace

applicationAWGCoreOps defaultApplicationAWGCoreOps() {
  return defaultApplicationCoreOps();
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
  if (!err) return c.handle();
  // The rollbacks run while c is still alive, since they may read its records, and their outcome
  // is recorded with the setup error that is then returned.
  recordTunnelSetupCleanup(err, runTunnelSetupRollbacks(c.undo));
  return err;
}

}  // namespace tessaline
