// The AmneziaWG transport behind an application router: a user-space
// AmneziaWG device on the user-space network stack, and the loopback SOCKS5
// server dialling through that stack as the router's VPN branch. Without the
// scoped transition guard the core starts its own protected router; behind
// it the port is attached to the guard's relay.
#pragma once

#include <string>

#include "vpn/client/cmd/tessaline/tunnel/approuter/application_netstack_core_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/bringup_dispatch_windows.h"

namespace tessaline {

using applicationAWGCoreOps = applicationNetstackCoreOps;
applicationAWGCoreOps defaultApplicationAWGCoreOps();

bringUpResult bringUpApplicationAWGCore(const std::string& dir, const transitionGuardPtr& guard,
                                        const trafficPolicy& policy, const workerConfig& cfg);
bringUpResult bringUpApplicationAWGCoreWith(const std::string& dir, const transitionGuardPtr& guard,
                                            const trafficPolicy& policy, const workerConfig& cfg,
                                            const applicationAWGCoreOps& ops);

}  // namespace tessaline
