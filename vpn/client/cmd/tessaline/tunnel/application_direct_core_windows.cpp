/*
 * Brings up Hysteria2 as the transport behind an application router, without a transition guard.
 * One directCore finds the physical route to the server, starts the proxy client and the protected
 * router, turns on the protection and packs the result into a tunnel handle. The steps must run in
 * that order, since the later ones read what the earlier ones stored. After an error the remaining
 * steps are skipped and the collected undo actions run, with their outcome recorded on the error.
 */
#include "vpn/client/cmd/tessaline/tunnel/application_direct_core_windows.h"

namespace tessaline {
namespace {

constexpr char kProtocol[] = "Hysteria2";

// One bring-up; the undo list and the records its rollback reads are its own.
struct directCore {
  const std::string& dir;
  const trafficPolicy& policy;
  const workerConfig& cfg;
  const applicationDirectCoreOps& ops;
  undoList undo;
  serverRoute route;
  // Binds a reference to route.physical while route is still empty. routeToServer later assigns
  // route in place, so own then sees the real route; route has to stay declared before own.
  ownProtectedRouter own{ops, dir, route.physical};
  directTransport transport;

  base::Error routeToServer();
  base::Error startTransport();
  tunnelHandlePtr handle();
};

base::Error directCore::routeToServer() {
  auto r = tessaline::routeToServer(ops, cfg.HysteriaEndpoint, kProtocol, undo);
  if (!r.ok()) return r.error();
  route = *r;
  return {};
}

// The proxy client's close lands last in undo, so it runs before the
// router's rollback and the route's removal.
base::Error directCore::startTransport() {
  directTransportOps t;
  t.freePort = ops.freePort;
  t.newClient = ops.newClient;
  t.startRouter = [this](int port) {
    return own.start(port, cfg.MTU, policy, cfg, "direct-tun-setup-rollback");
  };
  auto started = bringUpDirectTransport(cfg, t, undo);
  if (!started.ok()) return started.error();
  transport = *started;
  return {};
}

tunnelHandlePtr directCore::handle() {
  auto h = newApplicationCoreHandle(route, kProtocol, transport.port, ops);
  h->direct = transport.client;
  own.handOver(*h);
  return h;
}

}  // namespace

applicationDirectCoreOps defaultApplicationDirectCoreOps() {
  applicationDirectCoreOps ops;
  // Fills just the inherited slots, which leaves the two transport slots to set.
  static_cast<applicationCoreOps&>(ops) = defaultApplicationCoreOps();
  ops.freePort = freeLoopbackTCPPort;
  ops.newClient = newHysteria2DirectTunnel;
  return ops;
}

bringUpResult bringUpApplicationDirectCore(const std::string& dir, const transitionGuardPtr& guard,
                                           const trafficPolicy& policy, const workerConfig& cfg) {
  return bringUpApplicationDirectCoreWith(dir, guard, policy, cfg,
                                          defaultApplicationDirectCoreOps());
}

bringUpResult bringUpApplicationDirectCoreWith(const std::string& dir,
                                               const transitionGuardPtr& guard,
                                               const trafficPolicy& policy, const workerConfig& cfg,
                                               const applicationDirectCoreOps& ops) {
  // The guard's relay attachment comes with the guard.
  if (guard)
    return base::newError(
        "Hysteria2 application core behind the scoped transition guard is not "
        "part of this build");
  directCore c{dir, policy, cfg, ops};
  base::Error err = c.routeToServer();
  if (!err) err = c.startTransport();
  if (!err) err = c.own.protect(policy, cfg);
  if (!err) return c.handle();
  // c must still be alive here, because the router's rollback reads its records through c.own.
  recordTunnelSetupCleanup(err, runTunnelSetupRollbacks(c.undo));
  return err;
}

}  // namespace tessaline
