// The REALITY transport behind an application router: the bridge client
// carries the datagrams of a user-space WireGuard device on the user-space
// network stack, and the loopback SOCKS5 server dialling through that stack
// is the router's VPN branch. Without the scoped transition guard the core
// starts its own protected router; behind it the port is attached to the
// guard's relay.
#pragma once

#include <functional>
#include <string>

#include "vpn/client/cmd/tessaline/tunnel/approuter/application_netstack_core_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/bridge/reality_bridge_client_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/bringup_dispatch_windows.h"

namespace tessaline {

struct applicationRealityCoreOps {
  applicationNetstackCoreOps core;
  std::function<base::Result<std::string>(const defaultRoute&)> physicalName;
  std::function<base::Result<realityBridgePtr>(const realityBridgeSettings&)> newClient;
};
applicationRealityCoreOps defaultApplicationRealityCoreOps();

bringUpResult bringUpApplicationRealityBridgeCore(const std::string& dir,
                                                  const transitionGuardPtr& guard,
                                                  const trafficPolicy& policy,
                                                  const workerConfig& cfg);
bringUpResult bringUpApplicationRealityBridgeCoreWith(const std::string& dir,
                                                      const transitionGuardPtr& guard,
                                                      const trafficPolicy& policy,
                                                      const workerConfig& cfg,
                                                      const applicationRealityCoreOps& ops);

}  // namespace tessaline
