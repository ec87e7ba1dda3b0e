// What the application cores share: the calls they make through fakeable
// slots, the route around the tunnel to their server, and either their
// attachment to the scoped transition guard's relay or, without the guard,
// their own protected router with its kill switch and leak monitor, handed
// over in the tunnel handle.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "vpn/client/cmd/tessaline/common/closable.h"
#include "vpn/client/cmd/tessaline/common/luid.h"
#include "vpn/client/cmd/tessaline/common/worker_config.h"
#include "vpn/client/cmd/tessaline/guard/scoped_transition_guard_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/approuter/protected_router_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/native/native_tunnel_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/setup_rollback_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/traffic_policy_prepare_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/tunnel_handle_windows.h"

namespace tessaline {

// The route slots first: the server's address, its physical route and the
// route around the tunnel.
struct applicationCoreOps : serverRouteOps {
  std::function<protectedApplicationRouter(const protectedApplicationRouterRequest&)>
      startProtectedRouter;
  std::function<base::Error(const protectedRouterRollback&)> rollbackProtectedRouter;
  std::function<base::Result<std::vector<defaultRoute>>(
      const std::string& dir, const defaultRoute& physical, interfaceLUID luid,
      const defaultRouteV6& ipv6, bool ipv6Blocked, const std::vector<interfaceDNS>& dns)>
      killSwitch;
  std::function<applicationNativeLeakMonitorStart(
      const std::string& dir, const defaultRoute& physical, bool killSwitchOn,
      const std::vector<defaultRoute>& gatewaysV4, interfaceLUID luid, const defaultRouteV6& ipv6,
      bool ipv6Blocked, const std::vector<interfaceDNS>& dns)>
      startMonitor;
  std::function<std::chrono::system_clock::time_point()> now;
  // The guard's side: its admission of the candidate, the physical route it
  // leases to the endpoint, and the relay's attachment of a SOCKS port.
  std::function<base::Error(const scopedTransitionGuardPtr&, const workerConfig&)> accepts;
  std::function<base::Result<defaultRoute>(const scopedTransitionGuardPtr&,
                                           const base::ipAddress& endpoint)>
      endpointRoute;
  std::function<base::Result<closablePtr>(const scopedTransitionGuardPtr&, int port)> attachProxy;
};
applicationCoreOps defaultApplicationCoreOps();

// A core's own protected router, from its start to the hand-over. Its
// rollback reads the records as they are when it runs, so it must not move.
class ownProtectedRouter {
 public:
  ownProtectedRouter(const applicationCoreOps& ops, const std::string& dir,
                     const defaultRoute& physical)
      : ops_(ops), dir_(dir), physical_(physical) {}
  ownProtectedRouter(const ownProtectedRouter&) = delete;
  ownProtectedRouter& operator=(const ownProtectedRouter&) = delete;

  // The router for the SOCKS port, and its rollback with reason.
  base::Result<undoAction> start(int socksPort, int mtu, const trafficPolicy& policy,
                                 const workerConfig& cfg, std::string reason);
  // The kill-switch flags, the IPv4 kill switch when they ask for it, and
  // the leak monitor, whose snapshot replaces the records.
  base::Error protect(const trafficPolicy& policy, const workerConfig& cfg);
  void handOver(tunnelHandle& h) const;

 private:
  const applicationCoreOps& ops_;
  const std::string& dir_;
  const defaultRoute& physical_;
  protectedApplicationRouter router_;
  bool killSwitchOn_ = false, scopedKillSwitchOn_ = false;
  std::vector<defaultRoute> gatewaysV4_;
  nativeLeakMonitorPtr monitor_;
};

// The route slots of one bring-up: behind a guard the physical route to the
// server is the one the guard leases, not the routing table's best.
serverRouteOps candidateRouteOps(const applicationCoreOps& ops,
                                 const scopedTransitionGuardPtr& guard);

// A core's SOCKS port attached to the guard's relay, from the attachment to
// the hand-over. Nothing to undo: the attachment is a core's last step.
class guardAttachment {
 public:
  guardAttachment(const applicationCoreOps& ops, const scopedTransitionGuardPtr& guard)
      : ops_(ops), guard_(guard) {}
  guardAttachment(const guardAttachment&) = delete;
  guardAttachment& operator=(const guardAttachment&) = delete;

  // The attachment and the line that says the candidate awaits validation.
  base::Error attach(int socksPort, std::string_view protocol, const trafficPolicy& policy);
  // Health checks go through the relay, as the candidate's traffic does.
  int64_t healthProxyPort() const { return proxyPort_; }
  void handOver(tunnelHandle& h) const;

 private:
  const applicationCoreOps& ops_;
  const scopedTransitionGuardPtr& guard_;
  closablePtr lease_;
  int proxyPort_ = 0;
};

// The fields every core sets on its new handle.
tunnelHandlePtr newApplicationCoreHandle(const serverRoute& route, const std::string& protocol,
                                         int64_t healthProxyPort, const applicationCoreOps& ops);

}  // namespace tessaline
