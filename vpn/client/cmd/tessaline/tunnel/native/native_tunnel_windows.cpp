/*
 * Brings up an AmneziaWG device over a Wintun adapter in four stages run on one nativeBringUp: the
 * route to the server, the adapter and device, the device's configuration and start, then leak
 * protection and interface setup. Each stage leaves its results in that object for later ones, and
 * steps that change the machine put an undo in its shared list. The first error ends the sequence
 * and runs that list; success turns the object into a tunnel handle. System operations come in
 * through nativeAWGOps, so a caller can substitute them.
 */
#include "vpn/client/cmd/tessaline/tunnel/native/native_tunnel_windows.h"

#include <cstdio>
#include <utility>

#include "base/format.h"
#include "base/strings.h"
#include "client/wintun/embedded_wintun.h"
#include "platform/wg/device.h"
#include "vpn/client/cmd/tessaline/leak/native_leak_monitor_plan_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/best_route_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/ipv6_tunnel_hold_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/tunnel_interface_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/device_config_windows.h"

namespace tessaline {
namespace {

const base::ipAddress probeIP = base::ipAddress::v4(1, 1, 1, 1);

// Sole owner of the wg::Device. The wrapper itself is shared by the undo list and the handle, so
// the device lives until the last of them lets go.
class wgDevice final : public awgDevice {
 public:
  explicit wgDevice(std::unique_ptr<wg::Device> dev) : dev_(std::move(dev)) {}
  void Close() override { dev_->Close(); }
  base::Result<std::string> IpcGet() override { return dev_->IpcGet(); }
  base::Error IpcSet(std::string_view text) override { return dev_->IpcSet(text); }
  base::Error Up() override { return dev_->Up(); }

 private:
  std::unique_ptr<wg::Device> dev_;
};

struct tunClosable final : closable {
  explicit tunClosable(std::shared_ptr<wg::Tun> t) : tun(std::move(t)) {}
  base::Error Close() override { return tun->close(); }
  std::shared_ptr<wg::Tun> tun;
};

// Holds its own reference to the plan, so the rollback can still run after the nativeProtection
// that received the plan is gone.
struct planRollback final : nativeLeakRollbackPlan {
  planRollback(nativeLeakProtectionPlanPtr p,
               std::function<base::Error(nativeLeakProtectionPlan*)> f)
      : plan(std::move(p)), rollback(std::move(f)) {}
  // A missing rollback function is an error, not a success: otherwise barriers still in place
  // would be reported as removed.
  base::Error RollbackChecked() override {
    return rollback ? rollback(plan.get())
                    : base::errorf("%w: leak rollback is unavailable", errTunnelCleanupIncomplete);
  }
  nativeLeakProtectionPlanPtr plan;
  std::function<base::Error(nativeLeakProtectionPlan*)> rollback;
};

// One bring-up's state; the undo list is the call's own.
struct nativeBringUp {
  // These three references are borrowed from the arguments of bringUpNativeAmneziaWG, so the
  // object must not outlive that call.
  const std::string& runFolder;
  const workerConfig& cfg;
  const nativeAWGOps& ops;
  undoList undo;
  base::ipAddress server;
  defaultRoute physical;
  bool routeOwned = false;
  int tunMTU = 0;
  std::shared_ptr<wintunDevice> tun;
  interfaceLUID luid;
  std::shared_ptr<awgDevice> dev;
  base::ipPrefix address;
  nativeProtection protection;

  base::Error routeToServer();
  base::Error createTunAndDevice();
  base::Error startDevice();
  base::Error protectAndConfigure();
  tunnelHandlePtr handle();
};

}  // namespace

// The physical route is looked up before the tunnel has its default route. Done later, the lookup
// could answer with the tunnel itself, and the encrypted packets would be sent back into it.
base::Result<serverRoute> routeToServer(const serverRouteOps& ops, std::string_view endpoint,
                                        std::string_view label, undoList& undo) {
  auto ip = ops.resolveEndpoint(endpoint, label);
  if (!ip.ok()) return ip.error();
  serverRoute out;
  out.server = *ip;
  auto route = ops.bestRoute(out.server);
  if (!route.ok()) return route.error();
  out.physical = *route;
  ownedRoute r = ops.routeAround(out.server, out.physical);
  if (r.err) return r.err;
  out.owned = r.owned;
  // A route that was already there is not ours, so it gets no undo and survives a failed bring-up.
  if (out.owned) {
    // Captures copies, because the undo runs after this function's locals are gone.
    undo.push_back([remove = ops.removeRouteAround, s = out.server, p = out.physical] {
      return remove(s, p);
    });
  }
  return out;
}

// The undos are pushed in creation order and run newest first, so the device closes before the
// adapter it reads from and writes to.
base::Result<wintunTunnelDevice> createWintunTunnelDevice(const nativeAWGOps& ops,
                                                          const std::string& name, int tunMTU,
                                                          const std::string& component,
                                                          std::string_view createFailure,
                                                          undoList& undo) {
  wintunDeviceOptions o;
  o.name = name;
  o.tunnelType = "WireGuard";
  o.mtu = tunMTU;
  auto t = ops.createTun(o);
  if (!t.ok()) return base::errorf(createFailure, t.error());
  wintunTunnelDevice out;
  out.tun = *t;
  // Registered before createDevice, so a device that cannot be made still leaves no open adapter
  // behind.
  undo.push_back([t = out.tun, label = component + "-tun"] {
    return closeTunnelComponent(label, [t] { return t->close(); });
  });
  out.luid = out.tun->luid();
  auto d = ops.createDevice(out.tun, tunMTU);
  if (!d.ok()) return d.error();
  out.dev = *d;
  undo.push_back([d = out.dev, label = component + "-device"] {
    return closeTunnelComponent(label, [d] {
      d->Close();
      return base::Error();
    });
  });
  return out;
}

namespace {

base::Error nativeBringUp::routeToServer() {
  if (!allowedIPsCarryAllIPv4(cfg.AllowedIPs))
    return base::newError("сервер не разрешает полный IPv4-туннель");
  // The qualifier is needed: inside this member the plain name would find the member itself, not
  // the free function.
  auto r = tessaline::routeToServer(
      {ops.resolveEndpoint, ops.bestRoute, ops.routeAround, ops.removeRouteAround},
      cfg.AmneziaWGEndpoint, "AmneziaWG", undo);
  if (!r.ok()) return r.error();
  server = r->server;
  physical = r->physical;
  routeOwned = r->owned;
  return base::Error();
}

base::Error nativeBringUp::createTunAndDevice() {
  // Must come before createTun, since the adapter is made through the library configured here.
  if (base::Error e = ops.configureWintun()) return e;
  tunMTU = nativeAWGTunMTU(cfg.AmneziaWGMTU);
  auto made = createWintunTunnelDevice(ops, nativeAWGAdapterName, tunMTU, "amneziawg",
                                       "не удалось создать адаптер AmneziaWG (Wintun): %w", undo);
  if (!made.ok()) return made.error();
  tun = made->tun;
  dev = made->dev;
  luid = made->luid;
  return base::Error();
}

// The configuration goes in before Up, so the device starts with its keys and peer set. The
// interface address is parsed last; if it is bad the device is already up, and the undos from
// createTunAndDevice close it.
base::Error nativeBringUp::startDevice() {
  auto text = buildAmneziaWGUAPIConfig(cfg);
  if (!text.ok()) return text.error();
  if (base::Error e = dev->IpcSet(*text))
    return base::errorf("не удалось настроить AmneziaWG: %w", e);
  if (base::Error e = dev->Up()) return base::errorf("не удалось поднять AmneziaWG: %w", e);
  auto prefix = base::ipPrefix::parse(base::trimSpace(cfg.AmneziaWGAddress));
  if (!prefix || !prefix->addr().is4()) {
    return base::errorf("некорректный адрес интерфейса %q: %w", cfg.AmneziaWGAddress,
                        base::newError("not an IPv4 address with a prefix length"));
  }
  address = *prefix;
  return base::Error();
}

// The request only refers to runFolder, physical, address and the DNS text, which is enough
// because it lives just for this call.
base::Error nativeBringUp::protectAndConfigure() {
  return protectNativeTunnel({runFolder, physical, luid, cfg.KillSwitch, address, cfg.DNS, tunMTU},
                             ops, undo, protection);
}

tunnelHandlePtr nativeBringUp::handle() {
  auto h = std::make_shared<tunnelHandle>();
  fillNativeTunnelHandle(*h, dev, tun, server, routeOwned, physical, luid, protection);
  h->native.probeIP = probeIP;
  h->native.probeRouted = true;
  h->nativeProtocol = "AmneziaWG";
  h->dir = runFolder;
  h->lastHealthCheck = ops.now();
  return h;
}

}  // namespace

// The order matters: the plan is prepared, its rollback registered, and only then is it applied,
// so a plan that fails halfway through Apply is still rolled back.
base::Error protectNativeTunnel(const nativeProtectionRequest& r, const nativeAWGOps& ops,
                                undoList& undo, nativeProtection& out) {
  auto p = ops.prepareLeakPlan(r.runFolder, r.physical, r.luid, r.killSwitch, true, true);
  if (!p.ok()) return p.error();
  out.plan = *p;
  // Put at the front of a list that runs from the back, so it comes after the device and adapter
  // have been closed.
  undo = prependGatedNativeLeakRollback(
      undo, std::make_shared<planRollback>(out.plan, ops.rollbackLeakPlan), r.luid, ops.gated);
  std::vector<base::ipAddress> dns = parseDNS(r.dns);
  if (base::Error e = ops.applyLeakPlan(out.plan.get())) return e;
  // The literal is a valid prefix, so the result is dereferenced without a check.
  const std::vector<base::ipPrefix> routes{*base::ipPrefix::parse("0.0.0.0/0")};
  if (base::Error e = ops.configureInterface(
          r.luid, r.address, dns, static_cast<uint32_t>(windowsInterfaceMTU(r.tunMTU)), routes))
    return e;
  // Calling an empty std::function would throw and skip the caller's rollback; an error returned
  // here triggers it.
  if (!ops.holdIPv6) return base::newError("the tunnel's IPv6 hold operation is missing");
  if (base::Error e = ops.holdIPv6(r.luid)) return e;
  // Taken after Apply and before the monitor starts; fillNativeTunnelHandle later reads the
  // barrier state from this copy.
  out.snapshot = Snapshot(out.plan.get());
  // Started last because it is given the address and routes configured above. It has no undo of
  // its own: no step after it in the bring-up can fail.
  auto m = ops.startMonitor(out.plan.get(), r.luid, true, true, r.address, routes);
  if (!m.ok()) return m.error();
  out.monitor = *m;
  return base::Error();
}

void fillNativeTunnelHandle(tunnelHandle& h, const std::shared_ptr<awgDevice>& dev,
                            const std::shared_ptr<wintunDevice>& tun, const base::ipAddress& server,
                            bool routeOwned, const defaultRoute& physical, interfaceLUID luid,
                            nativeProtection& p) {
  h.native.dev = dev;
  h.native.tunDevice = std::make_shared<tunClosable>(tun);
  h.serverIP = server;
  h.serverRouteOwned = routeOwned;
  h.endpointRoute = physical;
  h.origGateway = physical;
  h.luid = luid;
  // Comes from the plan's snapshot, not from the configuration's kill switch setting.
  h.killSwitchOn = p.snapshot.blockV4;
  h.configuredByWorker = true;
  h.ipv6Blocked = p.snapshot.ipv6Present;
  h.origGatewayV6 = p.snapshot.ipv6;
  h.blockedDNS = cloneNativeLeakMonitorDNS(p.snapshot.dns);
  h.dnsBarrier = takeDNSBarrier(p.plan.get());
  h.nativeLeakMonitor = p.monitor;
}

std::shared_ptr<awgDevice> wrapWireGuardDevice(std::unique_ptr<wg::Device> dev) {
  return std::make_shared<wgDevice>(std::move(dev));
}

// Values out of range are replaced, not clamped: 0, 1279 and 1421 all give 1360. The range is
// tested on the 64-bit value, so the narrowing cast cannot cut off digits.
int nativeAWGTunMTU(int64_t configured) {
  return configured >= 1280 && configured <= 1420 ? static_cast<int>(configured) : 1360;
}

// 1360 gives 1340, while 1290 would give 1270 and is raised to 1280. For any result of
// nativeAWGTunMTU the interface MTU therefore stays at or below the TUN MTU.
int windowsInterfaceMTU(int tunMTU) {
  return tunMTU - 20 < 1280 ? 1280 : tunMTU - 20;
}

bool allowedIPsCarryAllIPv4(std::string_view list) {
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string_view::npos) comma = list.size();
    auto prefix = base::ipPrefix::parse(base::trimSpace(list.substr(start, comma - start)));
    if (prefix && prefix->addr().is4() && prefix->bits() == 0) return true;
    start = comma + 1;
  }
  return false;
}

// Builds the same wgDevice as wrapWireGuardDevice; the wrapper just forwards calls and holds
// nothing specific to a protocol.
std::shared_ptr<awgDevice> wrapAWGDevice(std::unique_ptr<wg::Device> dev) {
  return std::make_shared<wgDevice>(std::move(dev));
}

nativeAWGOps defaultNativeAWGOps() {
  nativeAWGOps ops;
  ops.resolveEndpoint = resolveEndpointIPv4;
  ops.bestRoute = [](const base::ipAddress& server) { return getBestRouteToIPv4(server); };
  ops.routeAround = routeAroundTunnel;
  ops.removeRouteAround = removeRouteAroundTunnelChecked;
  ops.configureWintun = [] { return wintun::configureEmbeddedWintun(); };
  ops.createTun = createWintunDevice;
  // The bind is made first because the device takes it at construction, together with the shared
  // adapter. The device's own log is limited to errors and goes to stdout.
  ops.createDevice = [](const std::shared_ptr<wg::Tun>& tun,
                        int mtu) -> base::Result<std::shared_ptr<awgDevice>> {
    auto bind = loggedStandardNetBind("AmneziaWG", "native_wintun", mtu,
                                      static_cast<int>(tun->batchSize()));
    return wrapWireGuardDevice(std::make_unique<wg::Device>(
        tun, bind, wg::newLogger(wg::LogLevel::error, "tessaline-awg: ", stdout)));
  };
  ops.prepareLeakPlan = prepareNativeLeakProtectionWriteAhead;
  ops.applyLeakPlan = Apply;
  ops.rollbackLeakPlan = RollbackChecked;
  ops.configureInterface = configureInterface;
  ops.holdIPv6 = holdIPv6InTunnel;
  ops.startMonitor = startNativeLeakMonitorForPlan;
  ops.gated = defaultGatedRollbackOps();
  ops.now = [] { return std::chrono::system_clock::now(); };
  return ops;
}

// Each stage runs only if the ones before it succeeded. On failure the rollback's outcome is
// recorded with the first error; on success the undo list is dropped without running, and the
// handle carries what stays open.
base::Result<tunnelHandlePtr> bringUpNativeAmneziaWG(const std::string& runFolder,
                                                     const workerConfig& cfg,
                                                     const nativeAWGOps& ops) {
  nativeBringUp b{runFolder, cfg, ops};
  base::Error err = b.routeToServer();
  if (!err) err = b.createTunAndDevice();
  if (!err) err = b.startDevice();
  if (!err) err = b.protectAndConfigure();
  if (!err) return b.handle();
  recordTunnelSetupCleanup(err, runTunnelSetupRollbacks(b.undo));
  return err;
}

}  // namespace tessaline
