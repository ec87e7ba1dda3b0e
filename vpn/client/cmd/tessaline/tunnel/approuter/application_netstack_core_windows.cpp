/*
 * Each step leaves its product in the fields of netstackCore for the steps after it, which fixes
 * their order: the device needs the stack and its MTU, the SOCKS server needs the stack, and the
 * router or the guard's attachment needs the SOCKS port. Components that came up put their close
 * on the shared undo list at once. finishNetstackCore ends the sequence on success and on failure
 * alike: it gives out a handle holding what was built, or runs the undo list and returns the
 * error.
 */
#include "vpn/client/cmd/tessaline/tunnel/approuter/application_netstack_core_windows.h"

#include <cstdio>

#include "platform/wg/device.h"
#include "platform/wg/netstack_tun.h"
#include "vpn/client/cmd/tessaline/netconfig/tunnel_interface_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/device_config_windows.h"

namespace tessaline {
namespace {

// Lets the handle hold the stack as its TUN device, closed through the common closable interface.
struct stackClosable final : closable {
  explicit stackClosable(std::shared_ptr<netstack::Stack> s) : stack(std::move(s)) {}
  base::Error Close() override { return stack->Close(); }
  std::shared_ptr<netstack::Stack> stack;
};

}  // namespace

applicationNetstackCoreOps defaultApplicationNetstackCoreOps() {
  applicationNetstackCoreOps ops;
  static_cast<applicationCoreOps&>(ops) = defaultApplicationCoreOps();
  ops.createStack = [](const base::ipAddress& local, const std::vector<base::ipAddress>& dns,
                       int mtu) { return netstack::createNetTun({local}, dns, size_t(mtu)); };
  ops.startSocks = [](const std::shared_ptr<netstack::Stack>& stack, const std::string& label) {
    return startAWGSocksServer(stack, {label});
  };
  ops.closeComponent = closeTunnelComponent;
  return ops;
}

base::Error netstackCore::admit() {
  // Without a guard there is nobody to refuse, so the bring-up goes on.
  return guard ? ops.accepts(guard, cfg) : base::Error();
}

base::Error netstackCore::routeToServer(std::string_view endpoint) {
  auto r = tessaline::routeToServer(candidateRouteOps(ops, guard), endpoint, names.label, undo);
  if (!r.ok()) return r.error();
  server = r->server;
  physical = r->physical;
  routeOwned = r->owned;
  return {};
}

void netstackCore::closeOnUndo(const std::string& step, closeOperation close) {
  // The undo owns copies of its name, the close and closeComponent, and so does not reach back
  // into the core. Component "reality" and step "device" give the name "reality-device".
  undo.push_back([close = std::move(close), name = names.component + "-" + step,
                  closeComponent = ops.closeComponent] { return closeComponent(name, close); });
}

base::Error netstackCore::createStack(const base::ipPrefix& prefix, int64_t configuredMTU) {
  // Kept in the core because the device's bind and the protected router must work with the same
  // value as the stack.
  stackMTU = nativeAWGTunMTU(configuredMTU);
  auto s = ops.createStack(prefix.addr(), parseDNS(cfg.DNS), stackMTU);
  if (!s.ok()) return s.error();
  stack = *s;
  closeOnUndo("netstack-tun", [st = stack] { return st->Close(); });
  return {};
}

void netstackCore::createDevice() {
  auto tun = wg::netstackTun(stack);
  // The bind comes after the TUN because it is built for the TUN's batch size.
  auto bind = loggedStandardNetBind(names.label, "userspace_netstack", stackMTU,
                                    static_cast<int>(tun->batchSize()));
  dev = wrapAWGDevice(std::make_unique<wg::Device>(
      tun, bind, wg::newLogger(wg::LogLevel::error, names.logPrefix, stdout)));
  closeOnUndo("device", [d = dev] {
    d->Close();
    return base::Error();
  });
}

base::Error netstackCore::startSocks() {
  auto srv = ops.startSocks(stack, names.label);
  if (!srv.ok()) return srv.error();
  socks = *srv;
  closeOnUndo("socks", [p = socks] { return p->Close(); });
  return {};
}

base::Error netstackCore::protectedRouter() {
  auto rollback =
      router.start(socks->Port(), stackMTU, policy, cfg, names.component + "-setup-rollback");
  if (!rollback.ok()) return rollback.error();
  // Runs first on a later failure, with the records as they are by then.
  undo.push_back(std::move(*rollback));
  return {};
}

base::Error netstackCore::protect() {
  return router.protect(policy, cfg);
}

tunnelHandlePtr netstackCore::handle() {
  // Valid only after attach has succeeded behind a guard, or after startSocks without one.
  const int64_t healthPort = guard ? attachment.healthProxyPort() : socks->Port();
  auto h = newApplicationCoreHandle({server, physical, routeOwned}, names.label, healthPort, ops);
  h->native.dev = dev;
  h->native.tunDevice = std::make_shared<stackClosable>(stack);
  h->bridge.relay = bridge;
  h->router.appProxy = socks;
  if (guard) {
    attachment.handOver(*h);
  } else {
    router.handOver(*h);
  }
  return h;
}

bringUpResult finishNetstackCore(netstackCore& core, base::Error err) {
  if (core.guard) {
    // An earlier error skips these steps, so socks, possibly still null then, is not touched.
    if (!err) err = core.attachment.attach(core.socks->Port(), core.names.label, core.policy);
  } else {
    if (!err) err = core.protectedRouter();
    if (!err) err = core.protect();
  }
  // On success the undo list is dropped without being run: the handle now answers for the
  // components.
  if (!err) return core.handle();
  recordTunnelSetupCleanup(err, runTunnelSetupRollbacks(core.undo));
  return err;
}

}  // namespace tessaline
