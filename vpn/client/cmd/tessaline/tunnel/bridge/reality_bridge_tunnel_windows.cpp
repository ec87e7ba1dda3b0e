/*
 * Brings up a WireGuard device on a Wintun adapter whose peer is the bridge client's local socket.
 * The steps of realityBringUp run in a fixed order, each leaving in the struct what later ones
 * read: the route gives the physical interface the bridge is bound to, the bridge gives the
 * address the device is configured with, and the running device gives the port the bridge is
 * started with. Steps that need undoing add to one shared list. The first error skips the
 * remaining steps and runs that list; success hands the parts to a tunnel handle instead.
 */
#include "vpn/client/cmd/tessaline/tunnel/bridge/reality_bridge_tunnel_windows.h"

#include <cstdio>

#include "base/format.h"
#include "base/strings.h"
#include "platform/proxy/reality/reality_layer.h"
#include "platform/wg/device.h"
#include "vpn/client/cmd/tessaline/netconfig/managed_adapters_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/device_config_windows.h"

namespace tessaline {
namespace {

const base::ipAddress bridgeProbeIP = base::ipAddress::v4(1, 1, 1, 1);

// One bring-up's state; the undo list is the call's own.
struct realityBringUp {
  // These three refer to the caller's arguments, so the struct must not outlive the call that
  // fills it.
  const std::string& runFolder;
  const workerConfig& cfg;
  const realityBridgeTunnelOps& ops;
  undoList undo;
  base::ipAddress server;
  defaultRoute physical;
  bool routeOwned = false;
  realityBridgePtr bridge;
  int tunMTU = 0;
  std::shared_ptr<wintunDevice> tun;
  interfaceLUID luid;
  std::shared_ptr<awgDevice> dev;
  base::ipPrefix address;
  // Filled by protectNativeTunnel after the four steps, then passed to the handle.
  nativeProtection protection;

  base::Error routeToServer();
  base::Error startBridge();
  base::Error createTunAndDevice();
  base::Error startDevice();
  tunnelHandlePtr handle();
};

base::Error realityBringUp::routeToServer() {
  const nativeAWGOps& n = ops.native;
  // The bare name would find this member itself, so the shared function is called by its qualified
  // name. It gets the undo list to record how its route is taken back.
  auto r =
      tessaline::routeToServer({n.resolveEndpoint, n.bestRoute, n.routeAround, n.removeRouteAround},
                               cfg.RealityEndpoint, "Reality", undo);
  if (!r.ok()) return r.error();
  server = r->server;
  physical = r->physical;
  routeOwned = r->owned;
  return base::Error();
}

base::Error realityBringUp::startBridge() {
  // Needs physical, so routeToServer must have succeeded before.
  auto alias = ops.physicalName(physical);
  if (!alias.ok()) return alias.error();
  auto client = ops.newClient(realityBridgeSettingsOf(cfg, *alias));
  if (!client.ok()) return base::errorf("не удалось создать Reality-канал: %w", client.error());
  bridge = *client;
  // The entry holds its own share of the bridge, so the object is still there when the undo runs.
  // It is added only once a client exists; an earlier failure leaves nothing to close. The bridge
  // is created here but started only in startDevice.
  undo.push_back(
      [b = bridge] { return closeTunnelComponent("reality-bridge", [b] { return b->Close(); }); });
  return base::Error();
}

base::Error realityBringUp::createTunAndDevice() {
  const nativeAWGOps& n = ops.native;
  if (base::Error e = n.configureWintun()) return e;
  // Kept in the struct because protectNativeTunnel is given the same value the adapter was created
  // with.
  tunMTU = nativeAWGTunMTU(cfg.MTU);
  auto made = createWintunTunnelDevice(n, ops.nextTunName(realityAdapterBase), tunMTU, "reality",
                                       "не удалось создать Reality VPN-адаптер: %w", undo);
  if (!made.ok()) return made.error();
  tun = made->tun;
  dev = made->dev;
  luid = made->luid;
  return base::Error();
}

base::Error realityBringUp::startDevice() {
  // The peer endpoint is the bridge's local address, not the server's, so the bridge must exist
  // before the device is configured.
  auto text = buildWireGuardUAPIConfig(bridge->LocalAddr(), cfg);
  if (!text.ok()) return text.error();
  // Keys and peer are set before Up, so the device does not come up unconfigured.
  if (base::Error e = dev->IpcSet(*text))
    return base::errorf("не удалось настроить WireGuard в Reality: %w", e);
  if (base::Error e = dev->Up())
    return base::errorf("не удалось поднять WireGuard в Reality: %w", e);
  // Comes after Up because the listen port is read back from the device, and deviceListenPort
  // refuses port 0.
  if (base::Error e = startBridgeForDevice(*bridge, *dev))
    return base::errorf("не удалось запустить Reality-канал: %w", e);
  auto prefix = base::ipPrefix::parse(base::trimSpace(cfg.WGAddress));
  // A prefix that parses is still refused when it is not IPv4. The device is already up at this
  // point, so this error too relies on the caller running the undo list.
  if (!prefix || !prefix->addr().is4()) {
    return base::errorf("некорректный Reality VPN-адрес %q: %w", cfg.WGAddress,
                        base::newError("not an IPv4 address with a prefix length"));
  }
  address = *prefix;
  return base::Error();
}

// Called only when all steps and the protection have succeeded. The handle takes shares of the
// device, the adapter and the bridge, so they live on after the bring-up struct is gone.
tunnelHandlePtr realityBringUp::handle() {
  auto h = std::make_shared<tunnelHandle>();
  fillNativeTunnelHandle(*h, dev, tun, server, routeOwned, physical, luid, protection);
  h->bridge.relay = bridge;
  h->native.probeIP = bridgeProbeIP;
  h->nativeProtocol = "Reality";
  h->dir = runFolder;
  return h;
}

}  // namespace

base::Error startBridgeForDevice(realityBridge& bridge, ipcTunnelDevice& dev) {
  auto port = deviceListenPort(dev);
  // Without a port the bridge is not started at all.
  if (!port.ok()) return port.error();
  bridge.Start({base::ipAddress::v4(127, 0, 0, 1), *port});
  return base::Error();
}

realityBridgeSettings realityBridgeSettingsOf(const workerConfig& cfg, const std::string& alias) {
  realityBridgeSettings s;
  // The server goes in as the configured text, not as the address routeToServer found.
  s.server = cfg.RealityEndpoint;
  s.userID = cfg.RealityUUID;
  s.publicKey = cfg.RealityPublicKey;
  s.shortID = cfg.RealityShortID;
  s.serverName = cfg.RealityServerName;
  s.bridgePort = cfg.RealityBridgePort;
  s.interfaceAlias = alias;
  return s;
}

base::Result<realityBridgePtr> newRealityBridge(const realityBridgeSettings& settings) {
  proxy::reality::registerRealityLayer();
  auto c = realityBridgeClient::NewClient(settings);
  if (!c.ok()) return c.error();
  return realityBridgePtr(*c);
}

realityBridgeTunnelOps defaultRealityBridgeTunnelOps() {
  realityBridgeTunnelOps ops;
  ops.native = defaultNativeAWGOps();
  // Replaces only the device factory of the native steps; the rest stay as defaultNativeAWGOps
  // made them. The bind is logged with the adapter's batch size, and the device logs errors only.
  ops.native.createDevice = [](const std::shared_ptr<wg::Tun>& tun,
                               int mtu) -> base::Result<std::shared_ptr<awgDevice>> {
    auto bind =
        loggedStandardNetBind("Reality", "native_wintun", mtu, static_cast<int>(tun->batchSize()));
    return wrapWireGuardDevice(std::make_unique<wg::Device>(
        tun, bind, wg::newLogger(wg::LogLevel::error, "tessaline-reality-wg: ", stdout)));
  };
  ops.physicalName = physicalInterfaceName;
  ops.newClient = newRealityBridge;
  ops.nextTunName = nextDirectTunName;
  return ops;
}

base::Result<tunnelHandlePtr> bringUpRealityBridgeTunnel(const std::string& runFolder,
                                                         const std::string&,
                                                         const std::vector<base::ipPrefix>&,
                                                         const workerConfig& cfg,
                                                         const realityBridgeTunnelOps& ops) {
  realityBringUp b{runFolder, cfg, ops};
  base::Error err = b.routeToServer();
  if (!err) err = b.startBridge();
  if (!err) err = b.createTunAndDevice();
  if (!err) err = b.startDevice();
  if (!err) {
    // Runs last because it takes the adapter's LUID, the parsed address and the MTU from the steps
    // before. It shares the undo list, so a failure here unwinds the earlier steps as well.
    err = protectNativeTunnel(
        {runFolder, b.physical, b.luid, cfg.KillSwitch, b.address, cfg.DNS, b.tunMTU}, ops.native,
        b.undo, b.protection);
  }
  if (!err) return b.handle();
  // The rollback runs first and its outcome is recorded with the setup error, which is then
  // returned.
  recordTunnelSetupCleanup(err, runTunnelSetupRollbacks(b.undo));
  return err;
}

}  // namespace tessaline
