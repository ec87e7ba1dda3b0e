/*
 * Brings up a tunnel to a freshly started test node and fills in the tunnel handle, which later
 * takes it down. The setup runs inside one lambda in start(), where steps that change the host put
 * their reversal on an undo list. An error returned from any step leaves the lambda and reaches
 * the single place that runs that list. On success the list is dropped unrun and cleanup passes to
 * the handle, which shares the device, adapter and monitor with this object. The down_ flag keeps
 * the destructor from tearing down again after a failed setup or a completed teardown.
 */
#include "tests/leak_tunnel/native_tunnel.h"

#include <chrono>
#include <thread>

#include "base/format.h"
#include "client/wintun/embedded_wintun.h"
#include "testbed/leak-scenario/dns_reservation.h"
#include "vpn/client/cmd/tessaline/leak/leakprotect_windows.h"
#include "vpn/client/cmd/tessaline/leak/native_leak_monitor_plan_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/best_route_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/bypass_routes_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/ipv6_tunnel_hold_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/netconfig_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/tunnel_interface_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/device_config_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/setup_rollback_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/tunnel_release_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/tunnel_teardown_windows.h"

namespace leaktunnel {

using namespace tessaline;
namespace tb = tessaline::testbed;

namespace {

constexpr int kTunMTU = 1420;
constexpr int kInterfaceMTU = 1400;  // TUN MTU minus 20

// Lets the handle close and query the device through its own interface. The shared pointer keeps
// the device alive for as long as the handle holds this wrapper.
struct deviceHandle : ipcTunnelDevice {
  explicit deviceHandle(std::shared_ptr<wg::Device> d) : dev(std::move(d)) {}
  void Close() override { dev->Close(); }
  base::Result<std::string> IpcGet() override { return dev->IpcGet(); }
  std::shared_ptr<wg::Device> dev;
};

struct tunHandle : closable {
  explicit tunHandle(std::shared_ptr<wintunDevice> t) : tun(std::move(t)) {}
  base::Error Close() override { return tun->close(); }
  std::shared_ptr<wintunDevice> tun;
};

struct planRollback : nativeLeakRollbackPlan {
  explicit planRollback(nativeLeakProtectionPlanPtr p) : plan(std::move(p)) {}
  // The qualified name is needed because a plain RollbackChecked would find this method, which
  // takes no plan.
  base::Error RollbackChecked() override { return tessaline::RollbackChecked(plan.get()); }
  nativeLeakProtectionPlanPtr plan;
};

workerConfig configFor(const tunnelNode& node, const wg::Key& priv, bool killSwitch) {
  workerConfig c;
  c.Transport = "amneziawg";
  c.WGPrivateKey = wg::toBase64(priv);
  c.AmneziaWGServerPublicKey = node.publicKeyBase64();
  c.AmneziaWGEndpoint = node.endpoint();
  // The node's setting is a bare address, and the /32 makes it the single-host prefix that start()
  // parses back into address_.
  c.AmneziaWGAddress = node.settings().clientAddress + "/32";
  c.AmneziaWGMTU = kTunMTU;
  c.AllowedIPs = "0.0.0.0/0";
  // Queries go to the node's address inside the tunnel, not to a resolver on the physical network.
  c.DNS = node.settings().tunnelAddress;
  c.KillSwitch = killSwitch;
  c.AmneziaWG = {.JunkCount = 3,
                 .JunkMin = 10,
                 .JunkMax = 40,
                 .S1 = 15,
                 .S2 = 25,
                 .H1 = "1001",
                 .H2 = "1002",
                 .H3 = "1003",
                 .H4 = "1004"};
  return c;
}

}  // namespace

base::Result<std::unique_ptr<nativeTunnel>> nativeTunnel::bringUp(
    const tb::Topology& topo, const std::string& runFolder, const nativeTunnelOptions& options) {
  // The constructor is private, so std::make_unique cannot call it.
  std::unique_ptr<nativeTunnel> t(new nativeTunnel());
  if (base::Error err = t->start(topo, runFolder, options)) return err;
  return t;
}

base::Error nativeTunnel::start(const tb::Topology& topo, const std::string& runFolder,
                                const nativeTunnelOptions& options) {
  // The key pair comes first because the node needs the public half to know its peer and the
  // config needs the private half.
  const wg::Key priv = wg::generatePrivateKey();
  auto node = tunnelNode::start(topo, wg::publicKey(priv));
  if (!node) return node.error();
  node_ = std::move(*node);
  const workerConfig cfg = configFor(*node_, priv, options.killSwitch);

  undoList undo;
  base::Error err = [&]() -> base::Error {
    auto server = resolveEndpointIPv4(cfg.AmneziaWGEndpoint, "AmneziaWG");
    if (!server) return server.error();
    // Looked up before the adapter exists, so the answer is the physical path to the node and not
    // the tunnel's own default route.
    auto physical = getBestRouteToIPv4(*server);
    if (!physical) return physical.error();
    ownedRoute bypass = routeAroundTunnel(*server, *physical);
    if (bypass.err) return bypass.err;
    // A route this setup does not own is left alone on failure.
    if (bypass.owned) {
      // Captured by value, since server and physical are locals of the lambda and are gone when
      // the undo list runs.
      undo.push_back([s = *server, r = *physical] { return removeRouteAroundTunnelChecked(s, r); });
    }
    handle_->serverIP = *server;
    handle_->serverRouteOwned = bypass.owned;
    handle_->endpointRoute = *physical;
    handle_->origGateway = *physical;

    if (base::Error e = wintun::configureEmbeddedWintun()) return e;
    auto tun = createWintunDevice({.name = kTunnelAdapterName, .mtu = kTunMTU});
    if (!tun) return base::errorf("не удалось создать адаптер AmneziaWG (Wintun): %w", tun.error());
    tun_ = *tun;
    undo.push_back([t = tun_] { return t->close(); });
    const interfaceLUID luid = tun_->luid();
    handle_->luid = luid;

    device_ =
        std::make_shared<wg::Device>(tun_,
                                     loggedStandardNetBind("AmneziaWG", "native_wintun", kTunMTU,
                                                           static_cast<int>(tun_->batchSize())),
                                     wg::newLogger(wg::LogLevel::error, "tessaline-awg: "));
    // Close returns nothing while an undo entry must return an Error, so the wrapper reports an
    // empty one, meaning success.
    undo.push_back([d = device_] {
      d->Close();
      return base::Error();
    });
    auto text = buildAmneziaWGUAPIConfig(cfg);
    if (!text) return text.error();
    // Keys and peer are set before Up, so the device does not start without them.
    if (base::Error e = device_->IpcSet(*text))
      return base::errorf("не удалось настроить AmneziaWG: %w", e);
    if (base::Error e = device_->Up()) return base::errorf("не удалось поднять AmneziaWG: %w", e);
    auto address = base::ipPrefix::parse(cfg.AmneziaWGAddress);
    if (!address) return base::errorf("некорректный адрес интерфейса %q", cfg.AmneziaWGAddress);
    address_ = *address;

    auto plan = prepareNativeLeakProtectionWriteAheadWith(
        runFolder, *physical, luid, cfg.KillSwitch, true, true,
        scenario::nativeLeakProtectionOpsForTests());
    if (!plan) return plan.error();
    // Registered before Apply, so an Apply that fails halfway is rolled back too.
    undo = prependGatedNativeLeakRollback(undo, std::make_shared<planRollback>(*plan), luid,
                                          defaultGatedRollbackOps());
    const std::vector<base::ipAddress> dns = parseDNS(cfg.DNS);
    if (base::Error e = Apply(plan->get())) return e;
    const std::vector<base::ipPrefix> routes{*base::ipPrefix::parse("0.0.0.0/0")};
    // Comes after Apply, so the protection is in place before the adapter gets its address, DNS
    // and default route.
    if (base::Error e = configureInterface(luid, address_, dns, kInterfaceMTU, routes)) return e;
    if (base::Error e = holdIPv6InTunnel(luid)) return e;
    const nativeLeakProtectionSnapshot snap = Snapshot(plan->get());
    nativeLeakMonitorOps monitorOps = defaultNativeLeakMonitorOps(luid);
    // The operations are moved into the monitor below, so this is the last point at which a test
    // can wrap them.
    if (options.decorateMonitor) options.decorateMonitor(monitorOps);
    // Takes the same address and routes as configureInterface, so the monitor expects what was
    // actually set.
    auto monitor = startNativeLeakMonitorForPlanWith(plan->get(), luid, true, true, address_,
                                                     routes, std::move(monitorOps));
    if (!monitor) return monitor.error();
    monitor_ = *monitor;
    // Handed over only when no later step can return an error. Until then a failed setup leaves
    // the barrier with the plan.
    handle_->dnsBarrier = takeDNSBarrier(plan->get());

    handle_->native.dev = std::make_shared<deviceHandle>(device_);
    handle_->native.tunDevice = std::make_shared<tunHandle>(tun_);
    handle_->configuredByWorker = true;
    // These four fields come from the snapshot taken after Apply, so they describe the protection
    // as applied, not as requested in the options.
    handle_->killSwitchOn = snap.blockV4;
    handle_->ipv6Blocked = snap.ipv6Present;
    handle_->origGatewayV6 = snap.ipv6;
    handle_->blockedDNS = snap.dns;
    handle_->nativeLeakMonitor = monitor_;
    handle_->native.probeIP = *base::ipAddress::parse("1.1.1.1");
    handle_->native.probeRouted = true;
    handle_->nativeProtocol = "AmneziaWG";
    handle_->dir = runFolder;
    handle_->attemptID = "1-1";
    return {};
  }();
  if (err) {
    base::Error cleanup = runTunnelSetupRollbacks(undo);
    recordTunnelSetupCleanup(err, cleanup);
    // The undo list has already done the cleanup, so the destructor must not run the handle's
    // teardown over a half-filled handle.
    down_ = true;
  }
  return err;
}

base::Result<std::string> nativeTunnel::deviceState() const {
  // Catches only a device that was never created, because tearDown() does not reset device_.
  if (!device_) return base::newError("no device");
  return device_->IpcGet();
}

base::Error nativeTunnel::tearDown() {
  if (down_) return {};
  base::Error err = tessaline::tearDown(handle_);
  // Set only on success, so a failed teardown can be tried again, at the latest by the destructor.
  down_ = !err;
  return err;
}

// A destructor cannot return the error, so a caller that needs the result calls tearDown() first.
nativeTunnel::~nativeTunnel() {
  (void)tearDown();
}

}  // namespace leaktunnel
