#include "vpn/client/cmd/tessaline/worker/transition_guard_ops_windows.h"

#include <memory>
#include <mutex>
#include <utility>

#include "vpn/client/cmd/tessaline/guard/endpoint_lookup_windows.h"
#include "vpn/client/cmd/tessaline/guard/scoped_transition_admission_windows.h"
#include "vpn/client/cmd/tessaline/guard/scoped_transition_close_windows.h"
#include "vpn/client/cmd/tessaline/guard/scoped_transition_ops_windows.h"
#include "vpn/client/cmd/tessaline/guard/scoped_transition_resecure_windows.h"
#include "vpn/client/cmd/tessaline/guard/scoped_transition_watchers_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/tunnel_interface_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/approuter/application_router_lease_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/traffic_policy_prepare_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/tunnel_handle_windows.h"
#include "vpn/client/cmd/tessaline/worker/connection_identity_windows.h"

namespace tessaline {
namespace {

struct policyRouterRequest {
  int proxyPort = 0;
  std::string mode;
  std::vector<base::ipPrefix> prefixes;
  std::vector<std::string> domains;
  applicationRouterOptions options;
  std::vector<interfaceLUID> sameSide;  // the guard's adapters already up
};

// The adapter counts as the guard's own from the moment it is found, before
// it carries an address or a route.
scopedTransitionRouterStart startPolicyRouter(const policyRouterRequest& r,
                                              const scopedTransitionLUIDFound& found) {
  applicationRouterLeaseOps ops = defaultApplicationRouterLeaseOps();
  ops.configure = [own = r.sameSide](interfaceLUID luid, const base::ipPrefix& address,
                                     const std::vector<base::ipAddress>& dns, uint32_t mtu,
                                     const std::vector<base::ipPrefix>& routes) {
    return configureInterfaceBeside(luid, address, dns, mtu, routes, own);
  };
  if (found) {
    ops.waitLUID = [wait = ops.waitLUID, found](const std::string& name,
                                                std::chrono::nanoseconds limit) {
      auto luid = wait(name, limit);
      if (luid.ok() && !luid->empty()) found(*luid);
      return luid;
    };
  }
  applicationRouterLease lease = startApplicationRouterOnPhysicalLeaseWith(
      r.proxyPort, r.mode, r.prefixes, r.domains, r.options, ops);
  return {lease.router, lease.luid, lease.err};
}

base::Error secureAgainstOwnAdapters(const scopedTransitionGuardPtr& g,
                                     const std::vector<interfaceLUID>& extra = {}) {
  if (!g) return errScopedTransitionGuardInactive;
  auto owned = securePhysicalDNS(g, excludedPolicyLUIDs(*g, extra));
  return owned.ok() ? base::Error() : owned.error();
}

scopedTransitionGuardServices workerServices() {
  scopedTransitionGuardServices s = baseScopedTransitionGuardServices();
  s.unregisterWatchers = unregisterNetworkWatchers;
  s.ownershipForClose = [](const scopedTransitionGuardPtr& g) {
    scopedLeakOwnership owned = scopedLeakOwnershipForClose(g);
    return scopedLeakCloseOwnership{std::move(owned.ipv6), std::move(owned.dns)};
  };
  s.securePhysicalDNS = [](const scopedTransitionGuardPtr& g) {
    return secureAgainstOwnAdapters(g);
  };
  s.closeComponent = [](const std::string& name, const std::function<base::Error()>& close) {
    return closeTunnelComponent(name, close);
  };
  return s;
}

physicalLeaseState stateOf(scopedTransitionLeaseState s) {
  switch (s) {
    case scopedTransitionLeaseCurrent:
      return physicalLeaseState::current;
    case scopedTransitionLeaseStale:
      return physicalLeaseState::stale;
    case scopedTransitionLeaseExposed:
      return physicalLeaseState::exposed;
    case scopedTransitionLeaseChanged:
      break;
  }
  return physicalLeaseState::changed;
}

physicalLeaseObservation observe(const transitionGuardPtr& guard) {
  physicalLeaseObservation o;
  auto seen = observePhysicalLease(guard);
  if (!seen.ok()) {
    o.err = seen.error();
    return o;
  }
  o.state = stateOf(seen->state);
  o.generation = seen->generation;
  o.lease = std::make_shared<const scopedTransitionPhysicalLeaseObservation>(*seen);
  return o;
}

base::Error reconcile(const transitionGuardPtr& guard, const workerConfig& cfg,
                      const physicalLeaseObservation& obs) {
  auto seen = std::static_pointer_cast<const scopedTransitionPhysicalLeaseObservation>(obs.lease);
  if (!seen)
    return base::errorf("%w: no physical lease was observed",
                        errScopedTransitionPhysicalNetworkUnavailable);
  return reconcilePhysicalLease(guard, cfg, *seen);
}

base::Result<hostLookupFn> leaseLookup(const transitionGuardPtr& guard) {
  auto lease = endpointPhysicalLease(guard);
  if (!lease.ok()) return lease.error();
  auto lookup = endpointLookupForPhysicalLease(*lease);
  if (!lookup.ok()) return lookup.error();
  return hostLookupFn(*lookup);
}

}  // namespace

scopedTransitionStartOps workerScopedTransitionStartOps() {
  scopedTransitionStartOps o = baseScopedTransitionStartOps();
  o.preparePolicy = [](const workerConfig& cfg) -> base::Result<scopedTransitionTrafficPolicy> {
    auto p = prepareTrafficPolicy(cfg);
    if (!p.ok()) return p.error();
    return scopedTransitionTrafficPolicy{p->mode, p->bypassPrefixes, p->domains, p->applications};
  };
  o.mtu = effectiveWorkerMTU;
  o.startRouter = [](const scopedTransitionRouterRequest& r) {
    applicationRouterOptions opts{r.policy.applications,
                                  r.physicalInterface,
                                  r.physicalDNS,
                                  static_cast<int>(r.mtu),
                                  r.vpnDNS,
                                  r.dnsRoutingLogPath,
                                  r.transport};
    return startPolicyRouter(
        {r.proxyPort, r.policy.mode, r.policy.prefixes, r.policy.domains, opts}, nullptr);
  };
  o.registerWatchers = registerNetworkWatchers;
  o.observeLease = observePhysicalLease;
  o.services = workerServices();
  return o;
}

scopedTransitionReplacementBinding workerScopedTransitionReplacement() {
  scopedTransitionReplacementBinding b;
  b.routerRequest =
      [](const workerConfig& cfg) -> base::Result<scopedTransitionReplacementRequest> {
    auto p = prepareTrafficPolicy(cfg);
    if (!p.ok()) return p.error();
    scopedTransitionReplacementRequest r;
    r.mode = p->mode;
    r.prefixes = p->bypassPrefixes;
    r.domains = p->domains;
    r.applications = p->applications;
    r.vpnDNS = scopedTransitionDNSStrings(cfg.DNS);
    r.policyKey = scopedTransitionPolicyKey(r.mode, r.domains, r.applications, r.vpnDNS);
    r.mtu = effectiveWorkerMTU(cfg);
    r.dnsLogPath = cfg.DNSRoutingLogPath;
    r.protocol = cfg.Transport;
    return r;
  };
  b.startRouter = [](int proxyPort, const scopedTransitionReplacementRequest& r,
                     const scopedTransitionPhysicalLease& lease,
                     const scopedTransitionLUIDFound& found) {
    applicationRouterOptions opts{
        r.applications, lease.interfaceName, lease.dns, static_cast<int>(r.mtu),
        r.vpnDNS,       r.dnsLogPath,        r.protocol};
    return startPolicyRouter({proxyPort, r.mode, r.prefixes, r.domains, opts, r.ownLUIDs}, found);
  };
  return b;
}

base::Result<scopedTransitionGuardPtr> startScopedTransitionGuard(const std::string& runFolder,
                                                                  const workerConfig& first) {
  static std::once_flag bound;
  std::call_once(bound,
                 [] { bindScopedTransitionReplacement(workerScopedTransitionReplacement()); });
  return startScopedTransitionGuardWith(runFolder, first, workerScopedTransitionStartOps());
}

transitionGuardOps scopedTransitionGuardOps() {
  transitionGuardOps g;
  g.needsGuard = needsScopedTransitionGuard;
  g.start = [](const std::string& runFolder,
               const workerConfig& first) -> base::Result<transitionGuardPtr> {
    auto started = startScopedTransitionGuard(runFolder, first);
    if (!started.ok()) return started.error();
    return transitionGuardPtr(*started);
  };
  g.close = closeScopedTransitionGuard;
  g.active = isActive;
  g.accepts = acceptsCandidate;
  g.observe = observe;
  g.invalidate = [](const transitionGuardPtr& guard, std::string_view reason) {
    invalidatePhysicalLease(guard, std::string(reason));
  };
  g.reconcile = reconcile;
  g.excludedPolicyLUIDs = [](const transitionGuardPtr& guard) {
    if (!guard) return std::vector<interfaceLUID>{};
    auto own = excludedPolicyLUIDs(*guard);
    return std::vector<interfaceLUID>(own.begin(), own.end());
  };
  g.securePhysicalDNS = [](const transitionGuardPtr& guard,
                           const std::vector<interfaceLUID>& extra) {
    return secureAgainstOwnAdapters(guard, extra);
  };
  g.leaseLookup = leaseLookup;
  g.publishAttached = [](const transitionGuardPtr& guard, const closablePtr& lease,
                         const std::function<void()>& commit) {
    return publishAttachedCandidate(guard, lease, commit);
  };
  g.changeNotifications = changeNotifications;
  return g;
}

}  // namespace tessaline
