// The only entry of a candidate's bring-up: the endpoint must be pinned to
// one IPv4 address, then the transport, the scoped transition guard and the
// candidate's rules choose the way it comes up.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/ip_address.h"
#include "vpn/client/cmd/tessaline/common/worker_config.h"
#include "vpn/client/cmd/tessaline/tunnel/native/native_tunnel_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/traffic_policy_prepare_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/tunnel_handle_windows.h"

namespace tessaline {

// The guard's own state; none (an empty pointer) means no guard.
struct scopedTransitionGuard;
using transitionGuardPtr = std::shared_ptr<scopedTransitionGuard>;

using bringUpResult = base::Result<tunnelHandlePtr>;
// An application core: run folder (empty with a guard), guard, and the
// prepared policy.
using applicationCoreFn =
    std::function<bringUpResult(const std::string& runFolder, const transitionGuardPtr& guard,
                                const trafficPolicy& policy, const workerConfig& cfg)>;

struct bringUpDispatchOps {
  std::function<bool(const workerConfig&)> endpointPinned;
  std::function<base::Error(const transitionGuardPtr&, const workerConfig&)> accepts;
  applicationCoreFn applicationAWGCore;
  applicationCoreFn applicationRealityBridgeCore;
  applicationCoreFn applicationDirectCore;
  std::function<bringUpResult(const std::string& runFolder, const std::string& mode,
                              const std::vector<base::ipPrefix>& bypass, const workerConfig& cfg)>
      realityBridgeTunnel;
  std::function<bringUpResult(const std::string& runFolder, const workerConfig& cfg)> nativeAWG;
};
// The built ways, and for the others an error that says what is missing and
// changes nothing.
bringUpDispatchOps defaultBringUpDispatchOps();

bringUpResult bringUpTunnelWithTransitionGuard(const std::string& runFolder,
                                               const transitionGuardPtr& guard,
                                               const workerConfig& cfg,
                                               const bringUpDispatchOps& ops);
// "reality_direct" and "hysteria2" without a guard.
bringUpResult bringUpDirectTunnel(const std::string& runFolder, const workerConfig& cfg,
                                  const bringUpDispatchOps& ops);

}  // namespace tessaline
