// The native AmneziaWG tunnel: an AmneziaWG device over the Wintun adapter
// "TessalineTunnel" carrying all IPv4 traffic, with a host route to the
// server around it and the leak barriers recorded before they change
// anything. Every step that changed the machine registers its undo; a
// failure runs them newest first, the leak rollback last and only after the
// adapter's policy is proven gone.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/ip_address.h"
#include "platform/wg/device.h"
#include "platform/wg/tun.h"

namespace wg {
class Device;
}  // namespace wg

#include "vpn/client/cmd/tessaline/common/luid.h"
#include "vpn/client/cmd/tessaline/common/worker_config.h"
#include "vpn/client/cmd/tessaline/leak/leakprotect_windows.h"
#include "vpn/client/cmd/tessaline/leak/native_leak_monitor_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/bypass_routes_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/native/wintun_device_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/setup_rollback_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/tunnel_handle_windows.h"

namespace tessaline {

inline constexpr const char* nativeAWGAdapterName = "TessalineTunnel";

// The AmneziaWG device as the bring-up drives it.
struct awgDevice : ipcTunnelDevice {
  virtual base::Error IpcSet(std::string_view text) = 0;
  virtual base::Error Up() = 0;
};

// The device as an awgDevice.
std::shared_ptr<awgDevice> wrapAWGDevice(std::unique_ptr<wg::Device> dev);

// AmneziaWGMTU when from 1280 to 1420, else 1360.
int nativeAWGTunMTU(int64_t configured);
// The TUN MTU minus 20, never below 1280.
int windowsInterfaceMTU(int tunMTU);
// An element of the comma list parses as an IPv4 prefix of length 0.
bool allowedIPsCarryAllIPv4(std::string_view allowedIPs);

struct nativeAWGOps {
  std::function<base::Result<base::ipAddress>(std::string_view endpoint, std::string_view label)>
      resolveEndpoint;
  std::function<base::Result<defaultRoute>(const base::ipAddress& server)> bestRoute;
  std::function<ownedRoute(const base::ipAddress& server, const defaultRoute& physical)>
      routeAround;
  std::function<base::Error(const base::ipAddress& server, const defaultRoute& physical)>
      removeRouteAround;
  std::function<base::Error()> configureWintun;
  std::function<base::Result<std::shared_ptr<wintunDevice>>(const wintunDeviceOptions&)> createTun;
  std::function<base::Result<std::shared_ptr<awgDevice>>(const std::shared_ptr<wg::Tun>& tun,
                                                         int mtu)>
      createDevice;
  std::function<base::Result<nativeLeakProtectionPlanPtr>(
      const std::string& runFolder, const defaultRoute& physical, interfaceLUID luid, bool blockV4,
      bool protectIPv6, bool protectDNS)>
      prepareLeakPlan;
  std::function<base::Error(nativeLeakProtectionPlan*)> applyLeakPlan;
  std::function<base::Error(nativeLeakProtectionPlan*)> rollbackLeakPlan;
  std::function<base::Error(interfaceLUID luid, const base::ipPrefix& address,
                            const std::vector<base::ipAddress>& dns, uint32_t mtu,
                            const std::vector<base::ipPrefix>& routes)>
      configureInterface;
  // The split-default IPv6 pair on the adapter (ipv6_tunnel_hold_windows.h).
  std::function<base::Error(interfaceLUID luid)> holdIPv6;
  std::function<base::Result<nativeLeakMonitorPtr>(
      nativeLeakProtectionPlan* plan, interfaceLUID luid, bool protectIPv6, bool protectDNS,
      const base::ipPrefix& address, const std::vector<base::ipPrefix>& routes)>
      startMonitor;
  gatedRollbackOps gated;
  std::function<std::chrono::system_clock::time_point()> now;
};
nativeAWGOps defaultNativeAWGOps();

// The leak plan of a device tunnel over Wintun and what it left running.
struct nativeProtection {
  nativeLeakProtectionPlanPtr plan;
  nativeLeakMonitorPtr monitor;
  nativeLeakProtectionSnapshot snapshot;
};

struct nativeProtectionRequest {
  const std::string& runFolder;
  const defaultRoute& physical;
  interfaceLUID luid;
  bool killSwitch = false;
  const base::ipPrefix& address;
  const std::string& dns;
  int tunMTU = 0;
};

// The node's address, its best physical route, and a host route around the
// tunnel; a route this call added is removed by undo.
struct serverRoute {
  base::ipAddress server;
  defaultRoute physical;
  bool owned = false;
};
struct serverRouteOps {
  std::function<base::Result<base::ipAddress>(std::string_view endpoint, std::string_view label)>
      resolveEndpoint;
  std::function<base::Result<defaultRoute>(const base::ipAddress& server)> bestRoute;
  std::function<ownedRoute(const base::ipAddress& server, const defaultRoute& physical)>
      routeAround;
  std::function<base::Error(const base::ipAddress& server, const defaultRoute& physical)>
      removeRouteAround;
};
base::Result<serverRoute> routeToServer(const serverRouteOps& ops, std::string_view endpoint,
                                        std::string_view label, undoList& undo);

// A device tunnel's Wintun adapter and the device over it, each closed by
// undo ("<component>-tun", "<component>-device"). createFailure wraps the
// adapter's error: a format with one %w.
struct wintunTunnelDevice {
  std::shared_ptr<wintunDevice> tun;
  std::shared_ptr<awgDevice> dev;
  interfaceLUID luid;
};
base::Result<wintunTunnelDevice> createWintunTunnelDevice(const nativeAWGOps& ops,
                                                          const std::string& name, int tunMTU,
                                                          const std::string& component,
                                                          std::string_view createFailure,
                                                          undoList& undo);

// The steps every device tunnel over Wintun ends with: the plan recorded
// write-ahead, its rollback gated and put first in undo, the barriers up,
// the interface configured for all IPv4 and holding all IPv6, the snapshot
// and the monitor.
base::Error protectNativeTunnel(const nativeProtectionRequest& request, const nativeAWGOps& ops,
                                undoList& undo, nativeProtection& out);
// The handle fields such a tunnel shares; the DNS barrier moves out of the
// plan.
void fillNativeTunnelHandle(tunnelHandle& h, const std::shared_ptr<awgDevice>& dev,
                            const std::shared_ptr<wintunDevice>& tun, const base::ipAddress& server,
                            bool routeOwned, const defaultRoute& physical, interfaceLUID luid,
                            nativeProtection& p);
std::shared_ptr<awgDevice> wrapWireGuardDevice(std::unique_ptr<wg::Device> dev);

// The candidate carries no domain or application rules (the caller checked).
base::Result<tunnelHandlePtr> bringUpNativeAmneziaWG(const std::string& runFolder,
                                                     const workerConfig& cfg,
                                                     const nativeAWGOps& ops);

}  // namespace tessaline
