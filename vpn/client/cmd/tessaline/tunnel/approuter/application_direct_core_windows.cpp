/*
 * Brings up Hysteria2 behind an application router, either its own or that of a transition guard.
 * A directCore finds the server's route, starts the proxy client, protects the traffic and fills
 * the tunnel handle, and the guard pointer picks the variant at each of these steps. With a guard,
 * admission comes first and the core ends by attaching its port to the relay. A failure once the
 * core exists runs the undo list and records the outcome on the error.
 */
#include "vpn/client/cmd/tessaline/tunnel/approuter/application_direct_core_windows.h"

namespace tessaline {
namespace {

constexpr char kProtocol[] = "Hysteria2";

// One bring-up; the undo list and the records its rollback reads are its own.
struct directCore {
  const std::string& dir;
  const transitionGuardPtr& guard;  // none: the core's own router
  const trafficPolicy& policy;
  const workerConfig& cfg;
  const applicationDirectCoreOps& ops;
  undoList undo;
  serverRoute route;
  // Refers to route.physical, which routeToServer fills in place later. This member and attachment
  // are both built for every bring-up, but only the one that matches guard is used.
  ownProtectedRouter own{ops, dir, route.physical};
  guardAttachment attachment{ops, guard};
  directTransport transport;

  base::Error routeToServer();
  base::Error startTransport();
  // The guard's attachment, or the own router's protection.
  base::Error protect();
  tunnelHandlePtr handle();
};

base::Error directCore::routeToServer() {
  auto r = tessaline::routeToServer(candidateRouteOps(ops, guard), cfg.HysteriaEndpoint, kProtocol,
                                    undo);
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
  // Behind the guard, the guard's own router is the only one.
  if (!guard) {
    // Runs during the transport's start, so own has its router by the time protect is called.
    // Behind a guard the slot stays empty and own is never started.
    t.startRouter = [this](int port) {
      return own.start(port, cfg.MTU, policy, cfg, "direct-tun-setup-rollback");
    };
  }
  auto started = bringUpDirectTransport(cfg, t, undo);
  if (!started.ok()) return started.error();
  transport = *started;
  return {};
}

base::Error directCore::protect() {
  if (guard) return attachment.attach(transport.port, kProtocol, policy);
  return own.protect(policy, cfg);
}

tunnelHandlePtr directCore::handle() {
  // The relay's port is known only once attach has succeeded, so handle must follow protect.
  const int64_t healthPort = guard ? attachment.healthProxyPort() : transport.port;
  auto h = newApplicationCoreHandle(route, kProtocol, healthPort, ops);
  h->direct.tunnel = transport.client;
  if (guard) {
    attachment.handOver(*h);
  } else {
    own.handOver(*h);
  }
  return h;
}

}  // namespace

applicationDirectCoreOps defaultApplicationDirectCoreOps() {
  applicationDirectCoreOps ops;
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
  // A refusal returns at once: the core has set up no route or client yet, so there is nothing to
  // roll back.
  if (guard) {
    if (base::Error e = ops.accepts(guard, cfg)) return e;
  }
  directCore c{dir, guard, policy, cfg, ops};
  base::Error err = c.routeToServer();
  if (!err) err = c.startTransport();
  if (!err) err = c.protect();
  if (!err) return c.handle();
  // The rollbacks run while c is alive, as the own router's rollback reads its records from c.
  recordTunnelSetupCleanup(err, runTunnelSetupRollbacks(c.undo));
  return err;
}

}  // namespace tessaline
