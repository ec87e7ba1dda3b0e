// The Hysteria2 transport behind an application router: the engine's proxy
// client, whose SOCKS inbound on a free loopback port is the router's VPN
// branch. Without the scoped transition guard the core starts its own
// protected router, before the client exists; behind it the port is
// attached to the guard's relay.
#pragma once

#include <string>

#include "vpn/client/cmd/tessaline/tunnel/approuter/application_core_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/approuter/direct_transport_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/bringup_dispatch_windows.h"

namespace tessaline {

struct applicationDirectCoreOps : applicationCoreOps {
  std::function<base::Result<int>()> freePort;
  std::function<base::Result<std::shared_ptr<directTunnel>>(int port, const workerConfig& c)>
      newClient;
};
applicationDirectCoreOps defaultApplicationDirectCoreOps();

bringUpResult bringUpApplicationDirectCore(const std::string& dir, const transitionGuardPtr& guard,
                                           const trafficPolicy& policy, const workerConfig& cfg);
bringUpResult bringUpApplicationDirectCoreWith(const std::string& dir,
                                               const transitionGuardPtr& guard,
                                               const trafficPolicy& policy, const workerConfig& cfg,
                                               const applicationDirectCoreOps& ops);

}  // namespace tessaline
