// The REALITY bridge tunnel over Wintun: a plain WireGuard device on a
// freshly named adapter carrying all IPv4 traffic, whose peer is the bridge
// client's local socket, with a host route keeping the REALITY connection
// outside the tunnel and the leak barriers recorded before they change
// anything. Undo runs newest first on failure, the leak rollback last.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/ip_address.h"
#include "vpn/client/cmd/tessaline/common/worker_config.h"
#include "vpn/client/cmd/tessaline/tunnel/bridge/reality_bridge_client_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/native/native_tunnel_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/tunnel_handle_windows.h"

namespace tessaline {

inline constexpr const char* realityAdapterBase = "KorvestaneReality";

struct realityBridgeTunnelOps {
  // The shared steps; its createDevice makes the WireGuard device.
  nativeAWGOps native;
  std::function<base::Result<std::string>(const defaultRoute&)> physicalName;
  // The default puts our REALITY layer under the engine's vless outbound first.
  std::function<base::Result<realityBridgePtr>(const realityBridgeSettings&)> newClient;
  std::function<std::string(std::string_view base)> nextTunName;
};
realityBridgeTunnelOps defaultRealityBridgeTunnelOps();

// The bridge client's settings for the candidate and the physical alias.
realityBridgeSettings realityBridgeSettingsOf(const workerConfig& cfg, const std::string& alias);
// The bridge client, its engine with our REALITY layer under the vless outbound.
base::Result<realityBridgePtr> newRealityBridge(const realityBridgeSettings& settings);

// Starts the bridge's relay for the device once the device is up: the
// device's bind listens on every address, so its datagrams to the bridge's
// loopback socket come from 127.0.0.1 and the bind's port.
base::Error startBridgeForDevice(realityBridge& bridge, ipcTunnelDevice& dev);

// The candidate has no domain or application rules (the caller checked);
// the mode is "exclude_domains" and the prefix list empty.
base::Result<tunnelHandlePtr> bringUpRealityBridgeTunnel(const std::string& runFolder,
                                                         const std::string& trafficMode,
                                                         const std::vector<base::ipPrefix>& bypass,
                                                         const workerConfig& cfg,
                                                         const realityBridgeTunnelOps& ops);

}  // namespace tessaline
