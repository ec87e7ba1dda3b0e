/*
 * Builds the application router behind DNS and IPv6 barriers, and undoes that setup when it fails.
 * A start looks up the physical interface's name and resolvers, reserves port 53, raises the
 * barriers and only then starts the router. The system work goes through ops structs of function
 * objects, which the plain entry points fill with defaults. The barrier record and the DNS
 * reservation travel in the result, so whoever holds it can still take them down. The closing path
 * runs the other way: the router first, then the physical network.
 */
#include "vpn/client/cmd/tessaline/tunnel/approuter/protected_router_windows.h"

#include <utility>

#include "base/format.h"
#include "base/strings.h"
#include "vpn/client/cmd/tessaline/diag/diagnostic_windows.h"
#include "vpn/client/cmd/tessaline/leak/dns_barrier_reservation_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/default_routes_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/resolver_flush_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/upstream_trust_windows.h"

namespace tessaline {
namespace {

// Handed to ops.release when a failed start is settled, so that cleaning up a half-started router
// cannot hold the caller for long.
constexpr auto kPartialReleaseLimit = std::chrono::seconds(1);

// Unpacks the policy pair, so that one function fits the release slot of both the start ops and
// the rollback ops.
releaseOutcome partialRelease(const scopedTransitionPolicy& p, std::chrono::nanoseconds limit) {
  return releasePartialScopedTransitionPolicy(p.router, p.luid, limit);
}

// Both literals are loopback addresses that parse, which is what allows the unchecked
// dereferences; an address from configuration would need its result tested first.
std::vector<base::ipAddress> dnsBarrierServers() {
  return {*base::ipAddress::parse("127.0.0.2"), *base::ipAddress::parse("::1")};
}

// A name made only of blanks counts as missing: "  " trims to "" and fails, while " Ethernet "
// comes back as "Ethernet".
base::Result<std::string> physicalInterfaceName(const protectedApplicationRouterOps& ops,
                                                interfaceLUID luid) {
  auto name = ops.interfaceName(luid);
  if (!name.ok())
    return base::errorf(
        "could not determine the physical interface for protected application routing: %w",
        name.error());
  std::string trimmed(base::trimSpace(*name));
  if (trimmed.empty())
    return base::newError("the physical interface for protected application routing has no name");
  return trimmed;
}

// The partial start is settled: still owned (everything comes back with the
// error), or released and the barriers rolled back.
protectedApplicationRouter settleFailedStart(const protectedApplicationRouterRequest& req,
                                             const protectedApplicationRouterOps& ops,
                                             protectedApplicationRouter out,
                                             const applicationRouterLease& lease) {
  // The lambda ties the release to the one-second limit. The answer's retained flag then decides
  // between the two endings below.
  auto resolved = resolveScopedTransitionPartialSetupFailure(
      lease.err, lease.router, lease.luid, [&](const closablePtr& router, interfaceLUID luid) {
        return ops.release({router, luid}, kPartialReleaseLimit);
      });
  // The router is still held, so the barriers stay up. The result carries the router and luid from
  // the lease, with the barriers and dnsBarrier already in out, and the caller loses none of the
  // records.
  if (resolved.retained) {
    out.router = lease.router;
    out.luid = lease.luid;
    out.err = resolved.err;
    return out;
  }
  // A failed rollback returns before the DNS reservation is closed, so out still holds both the
  // barrier record and the reservation. The error joins the start's cause with
  // errTunnelCleanupIncomplete.
  if (auto err = ops.rollback(req.runFolder, out.barriers)) {
    out.err = base::join(resolved.err, base::errorf("%w: protected routing rollback: %v",
                                                    errTunnelCleanupIncomplete, err));
    return out;
  }
  // Closed only after the rollback succeeded, so the reservation outlives the protection set up
  // around it. The result is empty from here on, and a failing close shows up only in the joined
  // error.
  base::Error closeErr = out.dnsBarrier->Close();
  return {nullptr,
          interfaceLUID(),
          {},
          nullptr,
          base::join(resolved.err,
                     closeErr ? base::errorf("close DNS barrier: %w", closeErr) : base::Error())};
}

}  // namespace

// The comparison is exact, so an empty mode, an unknown one or "Only_Domains" all become
// "exclude_domains".
std::string normalApplicationTrafficMode(const std::string& trafficMode) {
  return trafficMode == "only_domains" ? "only_domains" : "exclude_domains";
}

// Both branches block the physical IPv6 default routes and differ only in the reason text. The
// mode is normalised first, so an unknown one gets the VPN-default reason.
applicationIPv6Policy selectApplicationIPv6Policy(const std::string& trafficMode) {
  if (normalApplicationTrafficMode(trafficMode) == "only_domains")
    return {true, "ipv4-only",
            "selected VPN rules and direct fallback cannot safely share a physical IPv6 default "
            "route"};
  return {true, "ipv4-only",
          "the VPN-default path is IPv4-only and a physical IPv6 default route would bypass it"};
}

protectedApplicationRouterOps defaultProtectedApplicationRouterOps() {
  protectedApplicationRouterOps ops;
  ops.interfaceName = interfaceAliasOf;
  ops.physicalDNS = physicalIPv4DNS;
  ops.reserveDNS = startScopedDNSBarrierReservation;
  ops.protect = enableApplicationLeakProtectionExceptWithDNSBarrier;
  ops.rollback = rollbackApplicationLeakProtection;
  ops.startRouter = startApplicationRouterOnPhysicalLease;
  ops.release = partialRelease;
  return ops;
}

protectedApplicationRouter startProtectedApplicationRouter(
    const protectedApplicationRouterRequest& req) {
  return startProtectedApplicationRouterWith(req, defaultProtectedApplicationRouterOps());
}

// What a failure has to undo grows with each step: nothing up to the reservation, the reservation
// once it is held, and barriers plus reservation after protect, which settleFailedStart handles.
protectedApplicationRouter startProtectedApplicationRouterWith(
    const protectedApplicationRouterRequest& req, const protectedApplicationRouterOps& ops) {
  applicationIPv6Policy policy = selectApplicationIPv6Policy(req.trafficMode);
  diagnosticLogf(
      "application IPv6 policy selected; traffic_mode=%s physical_defaults_blocked=%t "
      "connectivity=%s reason=%s",
      normalApplicationTrafficMode(req.trafficMode), policy.blockPhysicalDefaultRoutes,
      policy.connectivity, policy.reason);
  protectedApplicationRouter out;
  auto name = physicalInterfaceName(ops, req.physical.luid);
  if (!name.ok()) return {nullptr, interfaceLUID(), {}, nullptr, name.error()};
  // An empty list is not an error here; it goes into the router options as it is.
  std::vector<base::ipAddress> physicalDNS = ops.physicalDNS(req.physical);
  auto reservation = ops.reserveDNS(53);
  if (!reservation.ok())
    return {nullptr,
            interfaceLUID(),
            {},
            nullptr,
            base::errorf("reserve fail-closed DNS endpoints: %w", reservation.error())};
  // The empty set excludes no interface from the protection.
  auto barriers = ops.protect({}, req.runFolder, dnsBarrierServers(), policy);
  // No barrier record exists yet, so the reservation is closed on the spot and its close error
  // joins the cause.
  if (!barriers.ok())
    return {nullptr,
            interfaceLUID(),
            {},
            nullptr,
            base::join(barriers.error(), (*reservation)->Close())};
  // Stored before the router starts, because settleFailedStart takes both from out.
  out.barriers = *barriers;
  out.dnsBarrier = *reservation;
  applicationRouterOptions opts{req.applications, *name,          physicalDNS, req.mtu,
                                req.vpnDNS,       req.dnsLogPath, req.protocol};
  applicationRouterLease lease =
      ops.startRouter(req.socksPort, req.trafficMode, req.bypass, req.domains, opts);
  if (lease.err) return settleFailedStart(req, ops, std::move(out), lease);
  out.router = lease.router;
  out.luid = lease.luid;
  return out;
}

base::Error rollbackProtectedApplicationSetup(const std::function<base::Error()>& closeRouter,
                                              const std::function<base::Error()>& restore) {
  if (auto err = closeRouter()) return err;
  return restore();
}

protectedRouterRollbackOps defaultProtectedRouterRollbackOps() {
  return {partialRelease, flushWindowsDNSResolverCacheBestEffort, defaultPhysicalRestoreWork()};
}

base::Error closeProtectedApplicationRouterAfterFailedSetup(const protectedRouterRollback& r) {
  return closeProtectedApplicationRouterAfterFailedSetupWith(r,
                                                             defaultProtectedRouterRollbackOps());
}

base::Error closeProtectedApplicationRouterAfterFailedSetupWith(
    const protectedRouterRollback& r, const protectedRouterRollbackOps& ops) {
  // Lives for this rollback only; its closes are remembered under its names.
  auto h = std::make_shared<tunnelHandle>();
  // The handle is filled from the rollback record so that the restore step below finds the routes,
  // flags and DNS state that the setup left.
  h->origGateway = r.physical;
  h->origGatewaysV4 = r.physicalRoutesV4;
  h->luid = r.luid;
  h->killSwitchOn = r.killSwitchOn;
  h->ipv6Blocked = r.ipv6Blocked;
  h->origGatewayV6 = r.ipv6Route;
  h->blockedDNS = cloneNativeLeakMonitorDNS(r.blockedDNS);
  h->dnsBarrier = r.dnsBarrier;
  h->dir = r.runFolder;
  // Both lambdas capture by reference; that holds because they are called before this statement
  // returns.
  return rollbackProtectedApplicationSetup(
      [&] {
        return closeApplicationRouterAfterFailedSetupWith(r.luid, r.router, r.reason, ops.release,
                                                          ops.flush);
      },
      [&] {
        // The restore runs under the handle's teardown mutex, as it would for a long-lived handle.
        std::lock_guard lock(h->teardownMu);
        return restoreOrdinaryPhysicalAfterPolicyRelease(h.get(), true, {}, ops.work);
      });
}

}  // namespace tessaline
