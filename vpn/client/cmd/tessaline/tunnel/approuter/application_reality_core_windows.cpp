/*
 * Brings up the Reality transport on the shared netstack core. The bridge client is created first,
 * because the WireGuard device is configured with its local address; it starts relaying only after
 * the device is up. The SOCKS server comes last, and finishNetstackCore then completes the
 * bring-up or undoes it.
 */
#include "vpn/client/cmd/tessaline/tunnel/approuter/application_reality_core_windows.h"

#include "base/format.h"
#include "base/strings.h"
#include "vpn/client/cmd/tessaline/tunnel/bridge/reality_bridge_tunnel_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/device_config_windows.h"

namespace tessaline {
namespace {

// The client relays once the device is up and its bind's port known.
base::Error startBridge(netstackCore& c, const applicationRealityCoreOps& ops,
                        realityBridgePtr& bridge) {
  // Needs c.physical, so routeToServer must have succeeded before.
  auto alias = ops.physicalName(c.physical);
  if (!alias.ok()) return alias.error();
  auto client = ops.newClient(realityBridgeSettingsOf(c.cfg, *alias));
  if (!client.ok()) return client.error();
  bridge = *client;
  // The core's copy goes into the handle, while the caller's typed pointer serves transport.
  c.bridge = bridge;
  // Registered before the stack and the device. The list is undone from its end, so on a failure
  // the device closes before the bridge that carries its datagrams.
  c.closeOnUndo("bridge", [b = bridge] { return b->Close(); });
  return {};
}

base::Error transport(netstackCore& c, realityBridge& bridge) {
  const workerConfig& cfg = c.cfg;
  auto prefix = base::ipPrefix::parse(base::trimSpace(cfg.WGAddress));
  if (!prefix)
    return base::errorf("некорректный Reality VPN-адрес %q: %w", cfg.WGAddress,
                        base::newError("not an IP address with a prefix length"));
  if (base::Error e = c.createStack(*prefix, cfg.MTU)) return e;
  c.createDevice();
  auto text = buildWireGuardUAPIConfig(bridge.LocalAddr(), cfg);
  if (!text.ok()) return text.error();
  // Keys and peer must be in place before Up, and the device must be up before the bridge is
  // started for it.
  if (base::Error e = c.dev->IpcSet(*text)) return e;
  if (base::Error e = c.dev->Up()) return e;
  if (base::Error e = startBridgeForDevice(bridge, *c.dev))
    return base::errorf("не удалось запустить Reality-канал: %w", e);
  return c.startSocks();
}

}  // namespace

applicationRealityCoreOps defaultApplicationRealityCoreOps() {
  applicationRealityCoreOps ops;
  ops.core = defaultApplicationNetstackCoreOps();
  ops.physicalName = physicalInterfaceName;
  ops.newClient = newRealityBridge;
  return ops;
}

bringUpResult bringUpApplicationRealityBridgeCore(const std::string& dir,
                                                  const transitionGuardPtr& guard,
                                                  const trafficPolicy& policy,
                                                  const workerConfig& cfg) {
  // The default ops are a temporary that lives until this call returns, which is long enough for
  // the core's reference to them.
  return bringUpApplicationRealityBridgeCoreWith(dir, guard, policy, cfg,
                                                 defaultApplicationRealityCoreOps());
}

bringUpResult bringUpApplicationRealityBridgeCoreWith(const std::string& dir,
                                                      const transitionGuardPtr& guard,
                                                      const trafficPolicy& policy,
                                                      const workerConfig& cfg,
                                                      const applicationRealityCoreOps& ops) {
  // The core keeps references to the arguments, not copies, so it must not outlive this call.
  netstackCore c{dir, guard,    policy,
                 cfg, ops.core, {"Reality", "reality", "tessaline-reality-apps: "}};
  realityBridgePtr bridge;
  base::Error err = c.admit();
  if (!err) err = c.routeToServer(cfg.RealityEndpoint);
  if (!err) err = startBridge(c, ops, bridge);
  // Dereferenced only after startBridge succeeded, the one path that sets it.
  if (!err) err = transport(c, *bridge);
  // Reached on every path. After a refusal by admit the undo list is still empty, and the error
  // simply passes through.
  return finishNetstackCore(c, err);
}

}  // namespace tessaline
