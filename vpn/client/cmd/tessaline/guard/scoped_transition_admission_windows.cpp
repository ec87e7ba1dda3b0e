/*
 * Decides whether a candidate may run behind a guard and gives it the guard's route, lease and
 * relay attachment. A configuration is reduced to a normalised key and compared with the guard's
 * key, then the physical lease is observed and the guard's activity is checked once more. The
 * route, lease, attach and publish calls read the guard under its mu, the lock a close takes to
 * end activity, so each of them either finishes before a close begins or is refused. Behind a
 * guard, publication needs a relay lease that is still attached.
 */
#include "vpn/client/cmd/tessaline/guard/scoped_transition_admission_windows.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "base/strings.h"
#include "vpn/client/cmd/tessaline/common/unicode_lower.h"
#include "vpn/client/cmd/tessaline/guard/scoped_transition_close_windows.h"
#include "vpn/client/cmd/tessaline/guard/scoped_transition_errors_windows.h"
#include "vpn/client/cmd/tessaline/guard/scoped_transition_watchers_windows.h"
#include "vpn/client/cmd/tessaline/guard/transition_relay_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/best_route_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/default_routes_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/tunnel_interface_windows.h"
#include "vpn/client/cmd/tessaline/routing/traffic_rules.h"

namespace tessaline {
namespace {

// Makes a list independent of order, case, outer spaces and duplicates: {" B", "a", "b"} becomes
// a, 0x00, b. Blank entries vanish, so a list of blanks equals an empty one.
std::string keyField(const std::vector<std::string>& list) {
  std::vector<std::string> norm;
  for (const std::string& entry : list) {
    std::string e = lowerUnicode(base::trimSpace(entry));
    if (!e.empty()) norm.push_back(std::move(e));
  }
  std::sort(norm.begin(), norm.end());
  norm.erase(std::unique(norm.begin(), norm.end()), norm.end());
  // The explicit length matters: built from the bare literal, the view would end at the zero byte
  // and the entries would run together.
  return base::joinStrings(norm, std::string_view("\0", 1));
}

// Without the Kill Switch nothing is guarded. With it, exclude_domains counts even with empty
// lists, while only_domains needs at least one domain or application.
bool usesGuardedPolicy(const workerConfig& cfg, const scopedTransitionPolicyInputs& in) {
  if (!cfg.KillSwitch) return false;
  return !in.domains.empty() || !in.applications.empty() || in.mode == "exclude_domains";
}

}  // namespace

// No trimming or case folding here, unlike the lists: "Only_Domains" or an empty text gives
// exclude_domains.
std::string scopedTransitionTrafficMode(std::string_view mode) {
  return mode == "only_domains" ? "only_domains" : "exclude_domains";
}

std::string scopedTransitionPolicyKey(std::string_view mode,
                                      const std::vector<std::string>& domains,
                                      const std::vector<std::string>& applications,
                                      const std::vector<std::string>& dns) {
  const std::string_view sep("\x01", 1);
  std::string key = scopedTransitionTrafficMode(mode);
  // An empty list still adds its separator, so fields keep their places: domains {a} without
  // applications gives mode, 01, a, 01, 01, dns, while a as an application gives mode, 01, 01, a,
  // 01, dns.
  for (const auto* list : {&domains, &applications, &dns}) {
    key += sep;
    key += keyField(*list);
  }
  return key;
}

std::vector<std::string> scopedTransitionDNSStrings(std::string_view text) {
  std::vector<std::string> out;
  for (const base::ipAddress& a : parseDNS(text)) {
    if (a.isValid()) out.push_back(a.String());
  }
  return out;
}

base::Result<scopedTransitionPolicyInputs> scopedTransitionPolicyInputsOf(const workerConfig& cfg) {
  scopedTransitionPolicyInputs in;
  in.mode = scopedTransitionTrafficMode(cfg.TrafficMode);
  // The parser takes one text, so the entries are joined by newlines first. A domain or
  // application that fails to parse rejects the whole configuration, whereas an invalid DNS entry
  // is only dropped.
  auto domains = parseTrafficDomains(base::joinStrings(cfg.TrafficDomains, "\n"));
  if (!domains.ok()) return domains.error();
  auto apps = normalizeTrafficApplications(cfg.TrafficApplications);
  if (!apps.ok()) return apps.error();
  in.domains = std::move(*domains);
  in.applications = std::move(*apps);
  in.dns = scopedTransitionDNSStrings(cfg.DNS);
  return in;
}

std::string scopedTransitionPolicyKeyOf(const scopedTransitionPolicyInputs& in) {
  return scopedTransitionPolicyKey(in.mode, in.domains, in.applications, in.dns);
}

base::Error acceptsPolicyKey(std::string_view guardKey, const workerConfig& cfg) {
  auto in = scopedTransitionPolicyInputsOf(cfg);
  if (!in.ok()) return in.error();
  // Checked before the keys so that a candidate without a guarded policy gets its own error
  // instead of a mere mismatch.
  if (!usesGuardedPolicy(cfg, *in))
    return base::newError("candidate does not use the active Kill Switch policy");
  if (scopedTransitionPolicyKeyOf(*in) != guardKey)
    return base::newError("candidate routing/DNS policy differs from the active transition guard");
  return base::Error();
}

base::Error acceptsPolicy(const scopedTransitionGuardPtr& guard, const workerConfig& cfg) {
  if (!guard) return base::Error();
  return acceptsPolicyKey(guard->policyKey, cfg);
}

base::Error acceptsWith(const scopedTransitionGuardPtr& guard, const workerConfig& cfg,
                        const scopedTransitionLeaseObserver& observe) {
  if (!guard) return base::Error();
  if (base::Error err = acceptsPolicy(guard, cfg)) return err;
  if (!observe) return base::newError("scoped transition admission operations are incomplete");
  auto seen = observe(guard);
  if (!seen.ok()) return seen.error();
  if (seen->state != scopedTransitionLeaseCurrent) {
    return base::errorf("%w: state=%d", errScopedTransitionPhysicalNetworkChanged,
                        static_cast<int>(seen->state));
  }
  // The observation ran without the guard's lock, so a close may have begun meanwhile; a current
  // lease alone does not admit the candidate.
  if (!isActive(guard)) return errScopedTransitionGuardInactive;
  return base::Error();
}

base::Error acceptsCandidate(const scopedTransitionGuardPtr& guard, const workerConfig& cfg) {
  return acceptsWith(guard, cfg, observePhysicalLease);
}

// Behind a guard the answer is the leased route, not a fresh look at the routing table. Without
// one, the default route is searched with nothing excluded.
base::Result<defaultRoute> candidatePhysicalRoute(const scopedTransitionGuardPtr& guard) {
  if (!guard) return getDefaultRouteExcept({});
  std::lock_guard lock(guard->mu);
  if (!guard->active) return errScopedTransitionGuardInactive;
  if (guard->invalidated) return errScopedTransitionPhysicalNetworkChanged;
  return guard->physicalLease.route;
}

base::Result<defaultRoute> candidateEndpointRoute(const scopedTransitionGuardPtr& guard,
                                                  const base::ipAddress& endpoint) {
  // Unmapping first lets an IPv4 address written in IPv6-mapped form pass the test.
  if (!usableEndpointIPv4(endpoint.unmap()))
    return base::errorf("candidate endpoint is not a usable IPv4 address: %s", endpoint.String());
  // Behind a guard the endpoint does not influence the choice: every usable address gets the
  // leased route.
  if (guard) return candidatePhysicalRoute(guard);
  return getBestRouteToIPv4(endpoint);
}

// Returns a copy, so the caller can work with the lease after the lock is gone. An absent guard is
// an error here, since there is no lease to give.
base::Result<scopedTransitionPhysicalLease> endpointPhysicalLease(
    const scopedTransitionGuardPtr& guard) {
  if (!guard) return errScopedTransitionGuardInactive;
  std::lock_guard lock(guard->mu);
  if (!guard->active) return errScopedTransitionGuardInactive;
  if (guard->invalidated) return errScopedTransitionPhysicalNetworkChanged;
  scopedTransitionPhysicalLease copy = guard->physicalLease;
  copy.dns = std::vector<base::ipAddress>(guard->physicalLease.dns);
  return copy;
}

base::Result<closablePtr> attachProxy(const scopedTransitionGuardPtr& guard, int port) {
  if (!guard) return errScopedTransitionGuardInactive;
  // beginCloseAttempt clears active and revokes the relay under this same lock, so no attachment
  // can slip in after the revocation.
  std::lock_guard lock(guard->mu);
  if (!guard->active) return errScopedTransitionGuardInactive;
  if (guard->policyErr) return guard->policyErr;
  if (guard->invalidated) return errScopedTransitionPhysicalNetworkChanged;
  if (!guard->relay) return base::newError("scoped transition relay is unavailable");
  return guard->relay->Attach(port);
}

base::Error publishAttachedCandidate(const scopedTransitionGuardPtr& guard,
                                     const closablePtr& lease,
                                     const std::function<void()>& commit) {
  if (!guard) {
    if (commit) commit();
    return base::Error();
  }
  // The cast yields null for an absent lease as well as for a closable of another type, so both
  // are refused before the lock is taken.
  auto relayLease = std::dynamic_pointer_cast<scopedTransitionRelayLease>(lease);
  if (!relayLease) return base::newError("scoped transition candidate has no relay lease");
  std::lock_guard lock(guard->mu);
  if (!guard->active) return errScopedTransitionGuardInactive;
  if (guard->policyErr) return guard->policyErr;
  if (guard->invalidated) return errScopedTransitionPhysicalNetworkChanged;
  // The lease must come from the guard's present relay and its generation must still be attached;
  // a lease from a replaced relay or a dropped attachment cannot publish.
  if (!guard->relay || !relayLease->belongsTo(*guard->relay) ||
      !guard->relay->generationAttached(relayLease->generation())) {
    return base::errorf("%w: relay generation is no longer attached",
                        errScopedTransitionPhysicalNetworkChanged);
  }
  // Still under the lock, so the guard cannot be closed between the checks and the commit. An
  // empty commit turns the call into a check only.
  if (commit) commit();
  return base::Error();
}

}  // namespace tessaline
