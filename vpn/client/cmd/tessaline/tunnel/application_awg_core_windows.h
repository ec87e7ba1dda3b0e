// The AmneziaWG transport behind an application router: a user-space
// AmneziaWG device on the user-space network stack, and the loopback SOCKS5
// server dialling through that stack as the router's VPN branch. Without the
// scoped transition guard the core starts its own protected router.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "vpn/client/cmd/tessaline/tunnel/bringup_dispatch_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/native_tunnel_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/protected_router_windows.h"

namespace tessaline {

struct applicationAWGCoreOps {
  std::function<base::Result<base::ipAddress>(std::string_view endpoint, std::string_view label)>
      resolveEndpoint;
  std::function<base::Result<defaultRoute>(const base::ipAddress& server)> bestRoute;
  std::function<ownedRoute(const base::ipAddress& server, const defaultRoute& physical)>
      routeAround;
  std::function<base::Error(const base::ipAddress& server, const defaultRoute& physical)>
      removeRouteAround;
  std::function<protectedApplicationRouter(const protectedApplicationRouterRequest&)>
      startProtectedRouter;
  std::function<base::Error(const protectedRouterRollback&)> rollbackProtectedRouter;
  std::function<base::Result<std::vector<defaultRoute>>(
      const std::string& dir, const defaultRoute& physical, uint64_t luid,
      const defaultRouteV6& ipv6, bool ipv6Blocked, const std::vector<interfaceDNS>& dns)>
      killSwitch;
  std::function<applicationNativeLeakMonitorStart(
      const std::string& dir, const defaultRoute& physical, bool killSwitchOn,
      const std::vector<defaultRoute>& gatewaysV4, uint64_t luid, const defaultRouteV6& ipv6,
      bool ipv6Blocked, const std::vector<interfaceDNS>& dns)>
      startMonitor;
  std::function<std::chrono::system_clock::time_point()> now;
};
applicationAWGCoreOps defaultApplicationAWGCoreOps();

bringUpResult bringUpApplicationAWGCore(const std::string& dir, const transitionGuardPtr& guard,
                                        const trafficPolicy& policy, const workerConfig& cfg);
bringUpResult bringUpApplicationAWGCoreWith(const std::string& dir, const transitionGuardPtr& guard,
                                            const trafficPolicy& policy, const workerConfig& cfg,
                                            const applicationAWGCoreOps& ops);

}  // namespace tessaline
