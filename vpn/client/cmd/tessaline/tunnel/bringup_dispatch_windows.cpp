/*
 * Chooses the way a candidate comes up and does no tunnel work itself: each path ends in a call
 * through bringUpDispatchOps or in an error. With a guard the choice is among the application
 * cores, by transport alone. Without one, the prepared policy's rules also count: AmneziaWG and
 * REALITY use an application core when there are rules and a plain tunnel when there are none,
 * while Hysteria 2 uses its core either way.
 */
#include "vpn/client/cmd/tessaline/tunnel/bringup_dispatch_windows.h"

#include "base/format.h"
#include "vpn/client/cmd/tessaline/common/transport_endpoint.h"
#include "vpn/client/cmd/tessaline/guard/scoped_transition_admission_windows.h"
#include "vpn/client/cmd/tessaline/leak/endpoint_pinning_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/approuter/application_awg_core_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/approuter/application_direct_core_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/approuter/application_reality_core_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/bridge/reality_bridge_tunnel_windows.h"

namespace tessaline {
namespace {

// A way this build lacks fails the one candidate: nothing was changed, so
// the error must not read as an unfinished clean-up.
base::Error unsupported(const std::string& transport) {
  return base::errorf("неподдерживаемый транспорт %q", transport);
}

bringUpResult withGuard(const transitionGuardPtr& guard, const workerConfig& cfg,
                        const base::Result<transportKind>& transport,
                        const bringUpDispatchOps& ops) {
  // The guard's own check comes first, so a refused candidate reaches neither the policy nor a
  // core.
  if (base::Error e = ops.accepts(guard, cfg)) return e;
  auto policy = prepareTrafficPolicy(cfg);
  if (!policy.ok()) return policy.error();
  // The transport was worked out by the caller but its error is reported only here, so a guard
  // refusal or a policy error takes precedence.
  if (!transport.ok()) return unsupported(effectiveTransport(cfg));
  switch (*transport) {
    case transportKind::amneziaWG:
      return ops.applicationAWGCore("", guard, *policy, cfg);
    case transportKind::hysteria2:
      return ops.applicationDirectCore("", guard, *policy, cfg);
    case transportKind::realityDirect:
      return ops.applicationRealityBridgeCore("", guard, *policy, cfg);
  }
  // Reached only by a transport kind the switch does not list.
  return unsupported(effectiveTransport(cfg));
}

bringUpResult nativeWay(const std::string& runFolder, const workerConfig& cfg,
                        const bringUpDispatchOps& ops) {
  auto policy = prepareTrafficPolicy(cfg);
  if (!policy.ok()) return policy.error();
  // The null guard tells the core that this is a bring-up without a transition, and the run folder
  // is passed on, unlike in withGuard.
  if (policy->hasRules()) return ops.applicationAWGCore(runFolder, nullptr, *policy, cfg);
  return ops.nativeAWG(runFolder, cfg);
}

}  // namespace

bringUpDispatchOps defaultBringUpDispatchOps() {
  bringUpDispatchOps ops;
  ops.endpointPinned = workerEndpointIsPinnedIPv4;
  ops.accepts = acceptsCandidate;
  ops.applicationAWGCore = bringUpApplicationAWGCore;
  ops.applicationRealityBridgeCore = bringUpApplicationRealityBridgeCore;
  ops.applicationDirectCore = bringUpApplicationDirectCore;
  ops.realityBridgeTunnel = [](const std::string& runFolder, const std::string& mode,
                               const std::vector<base::ipPrefix>& bypass,
                               const workerConfig& cfg) -> bringUpResult {
    // The inner operations are built anew for each bring-up, so no state of theirs is kept here
    // between calls.
    return bringUpRealityBridgeTunnel(runFolder, mode, bypass, cfg,
                                      defaultRealityBridgeTunnelOps());
  };
  ops.nativeAWG = [](const std::string& runFolder, const workerConfig& cfg) {
    return bringUpNativeAmneziaWG(runFolder, cfg, defaultNativeAWGOps());
  };
  return ops;
}

bringUpResult bringUpTunnelWithTransitionGuard(const std::string& runFolder,
                                               const transitionGuardPtr& guard,
                                               const workerConfig& cfg,
                                               const bringUpDispatchOps& ops) {
  // Must stay ahead of every path below, since those may change routes.
  if (!ops.endpointPinned(cfg))
    return base::newError("VPN endpoint must be pinned to one IPv4 address before changing routes");
  const auto transport = workerTransport(cfg);
  // A guard is looked at before the transport's error, because withGuard reports that error itself
  // in its own order.
  if (guard) return withGuard(guard, cfg, transport, ops);
  if (!transport.ok()) return unsupported(effectiveTransport(cfg));
  if (*transport == transportKind::amneziaWG) return nativeWay(runFolder, cfg, ops);
  return bringUpDirectTunnel(runFolder, cfg, ops);
}

bringUpResult bringUpDirectTunnel(const std::string& runFolder, const workerConfig& cfg,
                                  const bringUpDispatchOps& ops) {
  // Policy and transport are worked out here again because this function can also be called
  // directly, without the dispatcher above.
  auto policy = prepareTrafficPolicy(cfg);
  if (!policy.ok()) return policy.error();
  auto transport = workerTransport(cfg);
  if (transport.ok() && *transport == transportKind::realityDirect) {
    if (policy->hasRules())
      return ops.applicationRealityBridgeCore(runFolder, nullptr, *policy, cfg);
    // Only a policy without rules gets here; the plain tunnel takes just the mode and the
    // prefixes, not the whole policy.
    return ops.realityBridgeTunnel(runFolder, policy->mode, policy->bypassPrefixes, cfg);
  }
  // This core is given the policy whether or not it has rules, so no second way is needed.
  return ops.applicationDirectCore(runFolder, nullptr, *policy, cfg);
}

}  // namespace tessaline
