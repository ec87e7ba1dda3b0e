/*
 * Undoes what a tunnel handle set up on the host and reports whatever could not be confirmed
 * undone. tearDown takes one snapshot of the operation table, closes the components, then runs the
 * final phase and merges both outcomes into one error. The closing phase passes on two things: the
 * adapter name that the release proof needs, and the interface clean-up error, which is weighed
 * only once that proof has spoken. A failed close does not stop the ones after it.
 */
#include "vpn/client/cmd/tessaline/tunnel/tunnel_teardown_windows.h"

#include <mutex>

#include "base/format.h"
#include "vpn/client/cmd/tessaline/diag/diagnostic_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/bypass_routes_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/managed_adapters_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/resolver_flush_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/tunnel_interface_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/upstream_trust_windows.h"

namespace tessaline {

namespace {

// Guards the slot below and is held only to copy or swap its pointer, not while a teardown runs.
std::mutex opsMu;
// A function-local static, so the default table is built on first use rather than during static
// initialisation. The reference may be used only while opsMu is held.
std::shared_ptr<const tunnelTeardownOps>& opsSlot() {
  static std::shared_ptr<const tunnelTeardownOps> slot =
      std::make_shared<const tunnelTeardownOps>(defaultTunnelTeardownOps());
  return slot;
}

// The alias when it names one of the worker's own adapters, else empty.
std::string managedAdapterName(const tunnelTeardownOps& ops, interfaceLUID luid) {
  if (!ops.interfaceAlias) return {};
  auto alias = ops.interfaceAlias(luid);
  // A failed lookup and an adapter that is not the worker's own look the same to the caller: an
  // empty name.
  if (!alias.ok() || !isManagedDirectTunName(*alias)) return {};
  return *alias;
}

// Closes the components in a fixed order: the transition lease, the interface
// configuration, the application router, the proxy and device, the tunnels,
// then the bypass and server routes. The interface
// configuration's failure is held apart, settled once the release is known.
std::vector<base::Error> closeComponentsInOrder(tunnelHandle* h, const tunnelTeardownOps& ops,
                                                std::string& adapterName,
                                                base::Error& managedCleanup) {
  // Successful closes add their empty error too, so a filled list does not by itself mean failure.
  std::vector<base::Error> errs;
  // The closures given to closeComponent capture by value what they work on, because a close can
  // still be in flight when this teardown returns.
  if (closablePtr lease = h->router.transitionLease) {
    errs.push_back(
        closeComponent(h, "scoped-transition-lease", [lease] { return lease->Close(); }));
  }
  if (h->configuredByWorker) {
    // Read before the device is closed further down, since an alias can be looked up only while
    // the interface exists.
    adapterName = managedAdapterName(ops, h->luid);
    const interfaceLUID luid = h->luid;
    auto deconfigure = ops.deconfigureInterface;
    base::Error err = closeComponent(h, "VPN-interface-configuration", [deconfigure, luid] {
      // A missing operation counts as a failed close, not as nothing to do; otherwise the teardown
      // could report success for work that nobody did.
      return deconfigure ? deconfigure(luid)
                         : base::errorf("%w: interface deconfiguration is unavailable",
                                        errTunnelCleanupIncomplete);
    });
    managedCleanup = markOrdinaryManagedPolicyCleanupError(luid, err);
  }
  if (closablePtr router = h->router.appRouter) {
    errs.push_back(closeComponent(h, "application-router", [router] { return router->Close(); }));
  }
  errs.push_back(closeApplicationProxyAndDevice(h));
  if (std::shared_ptr<directTunnel> direct = h->direct.tunnel) {
    errs.push_back(closeComponent(h, "direct-tunnel", [direct] { return direct->Close(); }));
  }
  if (closablePtr bridge = h->bridge.relay) {
    errs.push_back(closeComponent(h, "transport-bridge", [bridge] { return bridge->Close(); }));
  }
  {
    auto remove = ops.removeBypassPrefixes;
    auto prefixes = h->bypassPrefixes;
    auto gateway = h->origGateway;
    errs.push_back(closeComponent(h, "VPN-bypass-routes", [remove, prefixes, gateway] {
      return remove ? remove(prefixes, gateway)
                    : base::errorf("%w: bypass route removal is unavailable",
                                   errTunnelCleanupIncomplete);
    }));
  }
  // Only a route marked as owned by this handle is removed. It goes after both tunnels are closed,
  // so their last packets to the server keep their path.
  if (h->serverRouteOwned) {
    auto remove = ops.removeServerRoute;
    auto server = h->serverIP;
    auto route = ownedEndpointRoute(*h);
    errs.push_back(closeComponent(h, "VPN-server-route", [remove, server, route] {
      return remove ? remove(server, route)
                    : base::errorf("%w: server route removal is unavailable",
                                   errTunnelCleanupIncomplete);
    }));
  }
  return errs;
}

// Binds the handle and the table into the steps of the final phase. The closures borrow ops and
// adapterName by reference, so they must not outlive the caller's frame.
finalizeOutcome finalize(tunnelHandle* h, const tunnelTeardownOps& ops,
                         const std::string& adapterName) {
  const tunnelTeardownLimits limits = tunnelLimits();
  verifyOperation verify;
  if (h->configuredByWorker) {
    verify = [h, &ops, &adapterName, limits] {
      return verifyPolicyRelease(h, adapterName, limits.releaseTimeout, ops.release);
    };
  }
  stopOperation stop = [h, limits] { return stopNativeLeakMonitorBounded(h, limits.closeTimeout); };
  restoreOperation restore = [h, &ops](bool released, const base::Error& cause) {
    return restoreOrdinaryPhysicalAfterPolicyRelease(h, released, cause, ops.restore);
  };
  return finalizeOrdinaryTeardown(verify, stop, restore);
}

}  // namespace

tunnelTeardownOps defaultTunnelTeardownOps() {
  tunnelTeardownOps ops;
  ops.interfaceAlias = interfaceAliasOf;
  ops.deconfigureInterface = [](interfaceLUID luid) { return deconfigureInterfaceChecked(luid); };
  ops.removeBypassPrefixes = [](const std::vector<base::ipPrefix>& owned,
                                const defaultRoute& physical) {
    return removePrefixesAroundTunnelChecked(owned, physical);
  };
  ops.removeServerRoute = [](const base::ipAddress& node, const defaultRoute& physical) {
    return removeRouteAroundTunnelChecked(node, physical);
  };
  ops.release = defaultOrdinaryPolicyReleaseOps();
  ops.restore = defaultPhysicalRestoreWork();
  ops.flushResolverCache = [](std::string_view reason) {
    flushWindowsDNSResolverCacheBestEffort(reason);
  };
  return ops;
}

// Returns a share of the table, so a teardown already running keeps its operations alive even when
// the slot is swapped meanwhile.
std::shared_ptr<const tunnelTeardownOps> tunnelTeardownOpsInForce() {
  std::lock_guard lock(opsMu);
  return opsSlot();
}

scopedTunnelTeardownOps::scopedTunnelTeardownOps(tunnelTeardownOps ops) {
  std::lock_guard lock(opsMu);
  previous_ = opsSlot();
  opsSlot() = std::make_shared<const tunnelTeardownOps>(std::move(ops));
}

// Scopes must end in reverse order. With defaults D, scope A and then scope B, ending A first puts
// D in the slot, and ending B afterwards puts A's table back for good.
scopedTunnelTeardownOps::~scopedTunnelTeardownOps() {
  std::lock_guard lock(opsMu);
  opsSlot() = previous_;
}

base::Error tearDown(const tunnelHandlePtr& handle) {
  if (!handle) return {};
  tunnelHandle* h = handle.get();
  // Held to the end: a second caller waits, then goes over the same handle with the closes and the
  // proof already remembered.
  std::lock_guard lock(h->teardownMu);
  const std::shared_ptr<const tunnelTeardownOps> ops = tunnelTeardownOpsInForce();
  diagnosticLogf("tunnel teardown started; attempt=%s connection=%s", h->attemptID,
                 h->connectionLabel);
  // Read before the closes, so the answer does not depend on what they leave in the handle.
  const bool hadRouter = h->router.appRouter != nullptr;
  std::string adapterName;
  base::Error managedCleanup;
  std::vector<base::Error> components =
      closeComponentsInOrder(h, *ops, adapterName, managedCleanup);
  // Runs even when closes failed, and is not told of them: the physical network's return hangs on
  // the release proof, not on the component list.
  finalizeOutcome fin = finalize(h, *ops, adapterName);
  base::Error result =
      ordinaryTeardownResultError(h->luid, components, managedCleanup, fin.restored, fin.err);
  // Flushed only after the restore, since a cache emptied earlier could fill again with answers
  // obtained under the old DNS policy. The call returns nothing, so it cannot change the result.
  if (hadRouter && fin.restored && ops->flushResolverCache) {
    ops->flushResolverCache("split-dns-policy-removed");
  }
  if (result) {
    diagnosticLogf("tunnel teardown incomplete; attempt=%s connection=%s error=%v", h->attemptID,
                   h->connectionLabel, result);
  } else {
    diagnosticLogf("tunnel teardown finished; attempt=%s connection=%s", h->attemptID,
                   h->connectionLabel);
  }
  return result;
}

}  // namespace tessaline
