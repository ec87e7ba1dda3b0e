/*
 * Captures which physical network the machine is on, as a route, adapter alias and DNS servers,
 * and judges whether a later capture still shows the same one. The adapter's current DNS may be
 * the guard's own blocking servers, so those are taken out first and the recorded, DHCP or gateway
 * servers fill the gap. What remains after that removal marks the network as exposed. The
 * classification then weighs lease, exposure and generation, and the check after watcher
 * registration accepts nothing but a current, unchanged lease.
 */
#include "vpn/client/cmd/tessaline/guard/scoped_transition_lease_windows.h"

#include <algorithm>

#include "base/strings.h"
#include "vpn/client/cmd/tessaline/common/guid.h"
#include "vpn/client/cmd/tessaline/guard/scoped_transition_errors_windows.h"
#include "vpn/client/cmd/tessaline/leak/dns_barrier_restore_windows.h"
#include "vpn/client/cmd/tessaline/leak/interface_dns_registry_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/default_routes_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/upstream_trust_windows.h"

namespace tessaline {

std::vector<base::ipAddress> normalizeScopedTransitionDNS(const std::vector<base::ipAddress>& in) {
  std::vector<base::ipAddress> out;
  for (const auto& raw : in) {
    if (!raw.isValid()) continue;
    base::ipAddress a = raw.unmap();
    // Drops addresses that cannot name an upstream server on the network.
    if (!a.is4() || a.isUnspecified() || a.isLoopback() || a.isMulticast()) continue;
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  // Sorted and without duplicates, so two lists compare equal whatever order Windows reports them
  // in.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<base::ipAddress> scopedTransitionDNSForNetwork(const std::vector<interfaceDNS>& records,
                                                           interfaceLUID luid,
                                                           const std::string& networkGUID) {
  // Searches from the end, so the latest matching record decides. If its servers are all unusable
  // the result is empty; older records are not tried.
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    if (it->luid == luid && sameDNSNetworkIdentity(it->networkGUID, networkGUID))
      return normalizeScopedTransitionDNS(it->servers);
  }
  return {};
}

scopedTransitionDNSObservation scopedTransitionPhysicalDNSObservation(
    const std::vector<base::ipAddress>& current, const std::vector<interfaceDNS>& records,
    interfaceLUID luid, const std::string& networkGUID) {
  auto owned = blockedDNSServersForNetwork(records, luid, networkGUID);
  auto rest = normalizeScopedTransitionDNS(dnsWithoutOwnedServers(current, owned));
  // Servers beyond the blocking ones are in use on the adapter, so they are the observation and it
  // counts as exposed. Otherwise the recorded servers of the same network stand in for the hidden
  // ones.
  if (!rest.empty()) return {std::move(rest), true};
  return {scopedTransitionDNSForNetwork(records, luid, networkGUID), false};
}

std::vector<base::ipAddress> scopedTransitionAutomaticDHCPObservation(
    const std::vector<base::ipAddress>& dns, bool exposed, bool recordFound,
    const std::vector<base::ipAddress>& dhcp, const interfaceDNS& record) {
  // DHCP servers replace the list only for a record with automatic IPv4 DNS and while nothing is
  // exposed; an empty DHCP list keeps what was found before.
  if (!recordFound || !record.automaticIPv4 || exposed) return dns;
  auto fromDHCP = normalizeScopedTransitionDNS(dhcp);
  return fromDHCP.empty() ? dns : fromDHCP;
}

scopedTransitionLeaseCaptureOps defaultScopedTransitionLeaseCaptureOps() {
  scopedTransitionLeaseCaptureOps ops;
  ops.defaultRouteExcept = getDefaultRouteExcept;
  // Calls ipHelper() on each use, so the table in force at that moment serves the read, not the
  // one at creation.
  ops.ifRow = [](interfaceLUID luid) { return ipHelper()->ifRow(luid); };
  ops.dnsServers = [](interfaceLUID luid) { return ipHelper()->adapterDNSServers(luid); };
  ops.dhcpIPv4DNS = interfaceDHCPIPv4DNS;
  return ops;
}

base::Result<scopedTransitionLeaseCapture> captureScopedTransitionPhysicalLease(
    const std::vector<interfaceDNS>& records, const std::set<interfaceLUID>& excluded) {
  return captureScopedTransitionPhysicalLeaseWith(records, excluded,
                                                  defaultScopedTransitionLeaseCaptureOps());
}

namespace {

// Matches by adapter alone, unlike scopedTransitionDNSForNetwork, so a record made on another
// network still tells whether the adapter takes its DNS automatically.
const interfaceDNS* lastRecordOf(const std::vector<interfaceDNS>& records, interfaceLUID luid) {
  for (auto it = records.rbegin(); it != records.rend(); ++it)
    if (it->luid == luid) return &*it;
  return nullptr;
}

}  // namespace

base::Result<scopedTransitionLeaseCapture> captureScopedTransitionPhysicalLeaseWith(
    const std::vector<interfaceDNS>& records, const std::set<interfaceLUID>& excluded,
    const scopedTransitionLeaseCaptureOps& ops) {
  if (!ops.defaultRouteExcept || !ops.ifRow || !ops.dnsServers || !ops.dhcpIPv4DNS)
    return base::newError("scoped transition lease capture operations are incomplete");
  const base::Error& unavailable = errScopedTransitionPhysicalNetworkUnavailable;
  auto route = ops.defaultRouteExcept(excluded);
  // Wraps both errors: callers recognise the unavailable kind, and the cause stays in the chain.
  if (!route) return base::errorf("%w: %w", unavailable, route.error());
  const interfaceLUID luid = route->luid;
  auto row = ops.ifRow(luid);
  if (!row) return base::errorf("%w: interface %d: %w", unavailable, luid, row.error());
  std::string alias(base::trimSpace(rowAlias(*row)));
  if (alias.empty())
    return base::errorf("%w: physical interface %d has no alias", unavailable, luid);
  auto current = ops.dnsServers(luid);
  if (!current) return base::errorf("%w: DNS interface %d: %w", unavailable, luid, current.error());

  auto seen = scopedTransitionPhysicalDNSObservation(*current, records, luid, route->networkGUID);
  std::vector<base::ipAddress> dns = std::move(seen.dns);
  const interfaceDNS* record = lastRecordOf(records, luid);
  // Repeats the helper's conditions to skip a DHCP read whose result would not be used, since a
  // failed read fails the whole capture.
  if (record && record->automaticIPv4 && !seen.exposed) {
    auto dhcp = ops.dhcpIPv4DNS(luid);
    if (!dhcp)
      return base::errorf("%w: DHCP DNS interface %d: %w", unavailable, luid, dhcp.error());
    dns = scopedTransitionAutomaticDHCPObservation(dns, seen.exposed, true, *dhcp, *record);
  }
  base::ipAddress hop = route->nextHop.isValid() ? route->nextHop.unmap() : route->nextHop;
  // With no server known, the gateway is taken as the resolver. An on-link default has no gateway
  // to offer, and the list then stays empty.
  if (dns.empty() && hop.is4() && !hop.isUnspecified()) dns = {hop};

  scopedTransitionLeaseCapture out;
  out.exposed = seen.exposed;
  out.lease.route = *route;
  out.lease.interfaceName = std::move(alias);
  out.lease.dns = normalizeScopedTransitionDNS(dns);
  return out;
}

bool sameScopedTransitionPhysicalLease(const scopedTransitionPhysicalLease& a,
                                       const scopedTransitionPhysicalLease& b) {
  auto hop = [](const base::ipAddress& x) { return x.isValid() ? x.unmap() : x; };
  // Mapped and plain next hops count as equal, and alias case and outer spaces are ignored, but a
  // renamed adapter is a different lease.
  return a.route.luid == b.route.luid && hop(a.route.nextHop) == hop(b.route.nextHop) &&
         sameGUID(a.route.networkGUID, b.route.networkGUID) &&
         base::equalFoldASCII(base::trimSpace(a.interfaceName), base::trimSpace(b.interfaceName)) &&
         normalizeScopedTransitionDNS(a.dns) == normalizeScopedTransitionDNS(b.dns);
}

scopedTransitionLeaseState classifyScopedTransitionPhysicalLeaseObservation(
    uint64_t generationBefore, uint64_t generationAfter, bool invalidated, bool exposed,
    const scopedTransitionPhysicalLease& guardLease,
    const scopedTransitionPhysicalLease& observed) {
  // The order sets the precedence. Generations 4 and 5 with an equal, unexposed lease give stale,
  // but with a different lease the answer is changed, whatever the other inputs say.
  if (!sameScopedTransitionPhysicalLease(guardLease, observed)) return scopedTransitionLeaseChanged;
  if (exposed) return scopedTransitionLeaseExposed;
  if (invalidated || generationBefore != generationAfter) return scopedTransitionLeaseStale;
  return scopedTransitionLeaseCurrent;
}

base::Error validateScopedTransitionPostRegistration(
    uint64_t generation, const std::function<base::Error()>& resecure,
    const std::function<base::Error()>& verify,
    const std::function<base::Result<scopedTransitionPhysicalLeaseObservation>()>& observe,
    const scopedTransitionPhysicalLease& lease) {
  if (!resecure || !verify || !observe)
    return base::newError("scoped transition post-registration validation is incomplete");
  // The barriers are reasserted before the checks, so that the verification and the observation
  // judge the state this call leaves behind.
  if (base::Error err = resecure())
    return base::errorf("reassert post-registration network barriers: %w", err);
  // Returned unwrapped, like the observation's error below, so the caller can still tell the kinds
  // apart.
  if (base::Error err = verify()) return err;
  auto seen = observe();
  if (!seen) return seen.error();
  // All three must hold. If the watchers were registered at generation 3 and the observation
  // reports 4, something changed in between and the result is an error even with an equal lease.
  if (seen->generation == generation && seen->state == scopedTransitionLeaseCurrent &&
      sameScopedTransitionPhysicalLease(seen->lease, lease))
    return {};
  return base::errorf("%w: network changed while transition-guard watchers were being installed",
                      errScopedTransitionPhysicalNetworkChanged);
}

bool scopedTransitionPhysicalDefaultAppeared(const base::ipPrefix& destination,
                                             const base::ipAddress& nextHop) {
  if (!destination.isValid() || destination.bits() != 0) return false;
  if (!nextHop.isValid() || nextHop.isUnspecified()) return false;
  return !nextHop.unmap().isUnspecified();
}

std::string scopedTransitionDNSText(const std::vector<base::ipAddress>& dns) {
  std::vector<std::string> parts;
  for (const auto& a : dns)
    if (a.isValid()) parts.push_back(a.String());
  return base::joinStrings(parts, ",");
}

}  // namespace tessaline
