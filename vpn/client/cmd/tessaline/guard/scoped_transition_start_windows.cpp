/*
 * Starts a guard one step at a time and takes the finished steps back when a later one fails.
 * Relay, lease, port reservation and barrier come before the router, with startUndo holding their
 * undo steps; once the router runs, the guard object owns everything and failures go through
 * closeScopedTransitionGuard. A router that failed partway and cannot be proven released leaves
 * the barrier standing, with its reservation kept in a process-wide list until
 * closeRetainedScopedTransitionReservations empties it. The new guard is returned after its policy
 * is verified, the watchers are registered and the lease is validated.
 */
#include "vpn/client/cmd/tessaline/guard/scoped_transition_start_windows.h"

#include <mutex>
#include <optional>
#include <utility>

#include "base/format.h"
#include "base/strings.h"
#include "vpn/client/cmd/tessaline/diag/diagnostic_windows.h"
#include "vpn/client/cmd/tessaline/guard/scoped_transition_admission_windows.h"
#include "vpn/client/cmd/tessaline/guard/scoped_transition_errors_windows.h"
#include "vpn/client/cmd/tessaline/guard/scoped_transition_loss_windows.h"
#include "vpn/client/cmd/tessaline/leak/dns_barrier_reservation_windows.h"
#include "vpn/client/cmd/tessaline/leak/interface_dns_registry_windows.h"
#include "vpn/client/cmd/tessaline/leak/ipv6_default_capture_windows.h"
#include "vpn/client/cmd/tessaline/leak/leak_state_file_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/netconfig_windows.h"

namespace tessaline {
namespace {

base::Error incomplete() {
  return base::newError("scoped transition guard start operations are incomplete");
}

// The securePhysicalDNS service is not checked here; if it is empty, the validation after
// registration fails and the guard is closed.
bool complete(const scopedTransitionStartOps& o) {
  return o.preparePolicy && o.mtu && o.startRouter && o.startRelay && o.captureLease &&
         o.startReservation && o.enableBarrier && o.rollbackBarrier && o.ipv6Defaults &&
         o.replaceLeakState && o.releasePartial && o.verifyPolicy && o.registerWatchers &&
         o.observeLease;
}

// The undo steps of the start, newest first; each failure is an unfinished
// clean-up, so the worker keeps the leak-state file.
class startUndo {
 public:
  void arm(std::function<base::Error()> undo) { steps_.push_back(std::move(undo)); }
  // Forgets the steps without running them, because the guard's close takes over their work.
  void handOver() { steps_.clear(); }
  // Runs the remaining steps even when one of them fails, and joins each failure to the first
  // error, so the original cause stays in the result.
  base::Error fail(base::Error err) {
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) {
      if (!*it) continue;
      if (base::Error undo = (*it)()) {
        err = base::join(err, base::errorf("%w: %v", errTunnelCleanupIncomplete, undo));
      }
    }
    steps_.clear();
    return err;
  }
  // Leaves a step armed but skipped: the barriers a start retains.
  void disarm(size_t index) { steps_.at(index) = nullptr; }
  // Read just before arm, this is the index of the step about to be added: with the relay at 0,
  // the reservation gets 1 and the barrier 2.
  size_t armed() const { return steps_.size(); }

 private:
  // A null entry is a disarmed step; it keeps its place so that saved indexes stay valid.
  std::vector<std::function<base::Error()>> steps_;
};

std::optional<scopedTransitionScope> scopeOf(const workerConfig& cfg,
                                             const scopedTransitionTrafficPolicy& p) {
  // Without the Kill Switch there is no scope, and the start is refused. Domains or applications
  // give split whatever the mode; with both lists empty, "only_domains" gives no scope and other
  // modes give full.
  if (!cfg.KillSwitch) return std::nullopt;
  if (!p.domains.empty() || !p.applications.empty()) return scopedTransitionScope::split;
  if (p.mode != "only_domains") return scopedTransitionScope::full;
  return std::nullopt;
}

// Reservations a failed start keeps: port 53 stays held while the DNS
// barrier it leaves in place points at it, until the process ends or the
// recovery has restored DNS.
std::mutex retainedMu;
// To be used with retainedMu held, since the reference leads straight to the shared list.
std::vector<std::shared_ptr<scopedDNSBarrierReservation>>& retainedReservations() {
  static std::vector<std::shared_ptr<scopedDNSBarrierReservation>> held;
  return held;
}

base::Error closeAfter(const scopedTransitionGuardPtr& guard, const base::Error& err) {
  return base::join(err, closeScopedTransitionGuard(guard));
}

}  // namespace

base::Error closeRetainedScopedTransitionReservations() {
  std::vector<std::shared_ptr<scopedDNSBarrierReservation>> held;
  {
    std::lock_guard lock(retainedMu);
    // Swapped out under the lock so that the closing runs without it; a second call finds an empty
    // list and returns no error.
    held.swap(retainedReservations());
  }
  std::vector<base::Error> errs;
  for (const auto& r : held) errs.push_back(r->Close());
  return base::join(errs);
}

// preparePolicy, mtu, startRouter, registerWatchers and observeLease stay empty here, so this set
// alone is refused by startScopedTransitionGuardWith.
scopedTransitionStartOps baseScopedTransitionStartOps() {
  scopedTransitionStartOps o;
  o.startRelay = [] { return startScopedTransitionRelay(); };
  o.startReservation = [](int port) -> base::Result<std::shared_ptr<scopedDNSBarrierReservation>> {
    auto r = startScopedDNSBarrierReservation(port);
    if (!r.ok()) return r.error();
    // The start needs the concrete type, whose Close it arms as an undo step; a reservation of
    // another type gives null and is refused.
    auto held = std::dynamic_pointer_cast<scopedDNSBarrierReservation>(*r);
    if (!held) return base::newError("scoped DNS barrier reservation has no shutdown of its own");
    return held;
  };
  o.enableBarrier = [](std::string_view dir) {
    return enableScopedTransitionLeakProtectionWriteAhead(dir, {}, failClosedDNSEndpoints());
  };
  o.rollbackBarrier = [](std::string_view dir, const scopedTransitionLeakProtection& owned) {
    return rollbackScopedTransitionLeakProtection(dir, owned);
  };
  o.ipv6Defaults = [] { return getDefaultRoutesV6Except(interfaceLUID()); };
  o.replaceLeakState = [](std::string_view dir, const std::vector<defaultRouteV6>& ipv6,
                          const std::vector<interfaceDNS>& dns) {
    return replaceScopedLeakState(dir, ipv6, dns);
  };
  o.captureLease = [] { return captureScopedTransitionPhysicalLease({}, {}); };
  o.releasePartial = [](const closablePtr& router, interfaceLUID luid) {
    return releasePartialScopedTransitionPolicy(router, luid, std::chrono::seconds(1));
  };
  o.verifyPolicy = [](const scopedTransitionGuardPtr& g) { return verifyPolicyIntegrity(g.get()); };
  o.services = baseScopedTransitionGuardServices();
  return o;
}

base::Result<scopedTransitionGuardPtr> startScopedTransitionGuardWith(
    const std::string& runFolder, const workerConfig& cfg, const scopedTransitionStartOps& ops) {
  if (!complete(ops)) return incomplete();
  // Policy and scope are settled before anything is started, so these failures have nothing to
  // undo.
  auto policy = ops.preparePolicy(cfg);
  if (!policy.ok()) return policy.error();
  const std::optional<scopedTransitionScope> scope = scopeOf(cfg, *policy);
  if (!scope)
    return base::newError("transition guard requested for a policy without Kill Switch protection");

  startUndo undo;
  auto relay = ops.startRelay();
  if (!relay.ok()) return relay.error();
  scopedTransitionRelayPtr relayPtr = *relay;
  undo.arm([relayPtr] { return relayPtr->Close(); });

  // Captured before the barrier goes up, so the DNS servers passed to the router are the adapter's
  // own and not the barrier's.
  auto lease = ops.captureLease();
  if (!lease.ok()) return undo.fail(lease.error());

  // The port is held before DNS is pointed at it. As the undo runs newest first, the barrier is
  // also rolled back before the port is released.
  auto reservation = ops.startReservation(53);
  if (!reservation.ok()) return undo.fail(reservation.error());
  std::shared_ptr<scopedDNSBarrierReservation> reservationPtr = *reservation;
  const size_t reservationStep = undo.armed();
  undo.arm([reservationPtr] { return reservationPtr->Close(); });

  auto barrier = ops.enableBarrier(runFolder);
  if (!barrier.ok()) return undo.fail(barrier.error());
  const scopedTransitionLeakProtection owned = *barrier;
  const size_t barrierStep = undo.armed();
  // ops is held by reference, which works because undo does not outlive this call; the folder and
  // the ownership are copied.
  undo.arm([&ops, runFolder, owned] { return ops.rollbackBarrier(runFolder, owned); });

  // A second look once the barrier is up: a route found now came from a network change during the
  // set-up, so the lease may no longer hold.
  auto v6 = ops.ipv6Defaults();
  if (!v6.ok()) return undo.fail(v6.error());
  if (!v6->empty()) {
    return undo.fail(base::errorf("%w: IPv6 default route appeared during write-ahead protection",
                                  errScopedTransitionPhysicalNetworkChanged));
  }
  if (base::Error err = ops.replaceLeakState(runFolder, owned.ipv6, owned.dns))
    return undo.fail(err);

  scopedTransitionRouterRequest request;
  request.proxyPort = relayPtr->Port();
  request.policy = *policy;
  request.physicalInterface = lease->lease.interfaceName;
  request.physicalDNS = lease->lease.dns;
  request.mtu = ops.mtu(cfg);
  request.vpnDNS = scopedTransitionDNSStrings(cfg.DNS);
  request.dnsRoutingLogPath = cfg.DNSRoutingLogPath;
  request.transport = cfg.Transport;
  scopedTransitionRouterStart started = ops.startRouter(request);
  if (started.err) {
    // The outcome says whether the partial router was released with proof. If so, f.retained is
    // false and the full undo runs below.
    retainOutcome f = resolveScopedTransitionPartialSetupFailure(started.err, started.router,
                                                                 started.luid, ops.releasePartial);
    if (f.retained) {
      diagnosticLogf(
          "scoped transition guard startup retained DNS/IPv6 barriers after unverified partial "
          "policy cleanup; interface_luid=%d error=%v",
          started.luid, f.err);
      // Both steps are skipped together, because the barrier left in place needs the port to stay
      // held. The fail below then runs just step 0, which closes the relay.
      undo.disarm(barrierStep);
      undo.disarm(reservationStep);
      std::lock_guard lock(retainedMu);
      retainedReservations().push_back(reservationPtr);
    }
    return undo.fail(f.err);
  }
  // No return stands between here and the filled guard, so what was built has an owner throughout.
  undo.handOver();

  auto guard = std::make_shared<scopedTransitionGuard>();
  {
    scopedTransitionGuard& g = *guard;
    std::lock_guard lock(g.mu);
    g.router = started.router;
    g.relay = relayPtr;
    g.luid = started.luid;
    g.policyExpected = scopedTransitionPolicyExpectationFor(started.luid);
    g.policyProbe = observeScopedTransitionPolicyIntegrity;
    g.ipv6Gateways = owned.ipv6;
    g.ipv6Blocked = !owned.ipv6.empty();
    if (g.ipv6Blocked) g.origGatewayV6 = owned.ipv6.front();
    g.blockedDNS = owned.dns;
    g.dnsBarrier = reservationPtr;
    g.proxyPort = request.proxyPort;
    g.policyKey = scopedTransitionPolicyKey(policy->mode, policy->domains, policy->applications,
                                            request.vpnDNS);
    g.scope = *scope;
    g.physicalLease = lease->lease;
    // The count starts at 1 and each lease invalidation raises it, which lets a later comparison
    // show that the lease was called into question.
    g.generation = 1;
    g.dir = runFolder;
    // The guard keeps its own copy, so it does not depend on how long the caller's ops live.
    g.services = std::make_shared<const scopedTransitionGuardServices>(ops.services);
    g.active = true;
  }
  if (base::Error err = ops.verifyPolicy(guard)) return closeAfter(guard, err);
  // Done before the watchers exist, since a notification may find the policy lost and start
  // closing the IPv4 defaults at once.
  if (base::Error err = recordUserIPv4DefaultsBeforeLoss(guard)) return closeAfter(guard, err);
  scopedTransitionPhysicalLease leased;
  uint64_t generation = 0;
  {
    // Copied before registration, as callbacks can run from then on. An invalidation in between
    // raises the guard's generation to 2 while this copy still says 1, and the validation can
    // tell.
    std::lock_guard lock(guard->mu);
    leased = guard->physicalLease;
    generation = guard->generation;
  }
  if (base::Error err = ops.registerWatchers(guard)) return closeAfter(guard, err);
  base::Error validated = validateScopedTransitionPostRegistration(
      generation,
      [&] {
        const auto& secure = ops.services.securePhysicalDNS;
        return secure ? secure(guard) : incomplete();
      },
      [&] { return ops.verifyPolicy(guard); }, [&] { return ops.observeLease(guard); }, leased);
  if (validated) return closeAfter(guard, validated);
  diagnosticLogf(
      "transition guard active; scope=%s interface_luid=%v physical_luid=%v "
      "physical_interface=%q physical_gateway=%s physical_dns=%q generation=%d proxy_port=%d "
      "traffic_mode=%s domains=%d applications=%d behavior=%s",
      *scope == scopedTransitionScope::split ? "split" : "full", started.luid, leased.route.luid,
      leased.interfaceName, leased.route.nextHop, scopedTransitionDNSText(leased.dns), generation,
      request.proxyPort, policy->mode, policy->domains.size(), policy->applications.size(),
      scopedTransitionScopeBehavior(*scope));
  return guard;
}

}  // namespace tessaline
