/*
 * Proves that the VPN's policy has left its interface, and only then lets the physical routes,
 * IPv6 and DNS be put back. The proof comes from polling on a detached thread that answers through
 * a one-slot channel, so a waiter can give up without blocking it. The finalizer fixes the order:
 * verify, stop the leak monitor, restore. If the release or the monitor's stop is not confirmed,
 * restore is told so and keeps the barriers. Probe results and finished restore steps are
 * remembered in the handle, so a repeated teardown resumes where the last one failed.
 */
#include "vpn/client/cmd/tessaline/tunnel/tunnel_release_windows.h"

#include <thread>

#include "base/format.h"
#include "vpn/client/cmd/tessaline/diag/diagnostic_windows.h"
#include "vpn/client/cmd/tessaline/leak/dns_barrier_restore_windows.h"
#include "vpn/client/cmd/tessaline/leak/ipv6_barrier_windows.h"
#include "vpn/client/cmd/tessaline/leak/leak_state_file_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/default_routes_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/managed_adapters_windows.h"

namespace tessaline {

namespace {

constexpr auto kProbeInterval = std::chrono::milliseconds(50);
// Replaces a timeout of 0 or less, so that the probe still gets time to look.
constexpr auto kMinimumVerification = std::chrono::milliseconds(50);

// Built on first use, which keeps the error out of static initialisation.
const base::Error& errZeroLUID() {
  static const base::Error e = base::newError("cannot verify release of a zero VPN interface LUID");
  return e;
}
const base::Error& errVerifierIncomplete() {
  static const base::Error e = base::newError("ordinary VPN policy release verifier is incomplete");
  return e;
}

base::Error notVerified(const base::Error& probeErr) {
  return base::join(
      base::errorf("%w: ordinary VPN policy release was not verified", errTunnelCleanupIncomplete),
      probeErr);
}

base::Error timedOut(std::chrono::nanoseconds timeout) {
  return base::errorf("%w: ordinary VPN policy release verification timed out after %s",
                      errTunnelCleanupIncomplete, base::durationString(timeout));
}

// The thread owns copies of its arguments and a share of the channel, so the caller may return
// before it ends. It sends once into a channel of capacity 1, so the result fits even when nobody
// is receiving.
void startProbe(const base::ContextPtr& ctx, interfaceLUID luid, const std::string& adapterName,
                const ordinaryPolicyReleaseOps& ops,
                std::shared_ptr<base::Channel<ordinaryPolicyReleaseResult>> out) {
  std::thread([ctx, luid, adapterName, ops, out = std::move(out)] {
    releaseOutcome r = probeOrdinaryPolicyReleased(ctx, luid, adapterName, ops);
    out->trySend({r.released, r.err});
  }).detach();
}

}  // namespace

ordinaryPolicyReleaseOps defaultOrdinaryPolicyReleaseOps() {
  ordinaryPolicyReleaseOps ops;
  ops.disable = [](const base::ContextPtr& ctx, const std::string& name) {
    return disableManagedDirectTunInterfaceContext(ctx, name);
  };
  ops.observe = [](interfaceLUID luid) { return observeScopedTransitionPolicyRemoval(luid); };
  return ops;
}

// Disables the adapter once, then observes every 50 ms until the policy is gone or the context
// ends. The first look comes before any wait, so even an expired context gets one. A 2 s limit
// allows about 40 looks.
releaseOutcome probeOrdinaryPolicyReleased(const base::ContextPtr& ctx, interfaceLUID luid,
                                           const std::string& adapterName,
                                           const ordinaryPolicyReleaseOps& ops) {
  // An error here does not end the probe: the observation decides. If the policy is seen to be
  // gone the error is just logged, otherwise it is joined to the failure.
  const base::Error disableErr = ops.disable(ctx, adapterName);
  for (;;) {
    // Fresh on each round, so a failure reports the latest observation and not a pile of earlier
    // ones.
    base::Error last;
    auto seen = ops.observe(luid);
    if (!seen.ok()) {
      last = seen.error();
    } else if (seen->safelyRemoved()) {
      if (disableErr) {
        diagnosticLogf(
            "VPN adapter disable reported an error after verified policy release; "
            "interface_luid=%d error=%v behavior=continue_physical_restore",
            luid, disableErr);
      }
      return {true, {}};
    } else {
      last = base::errorf(
          "VPN policy interface %d still owns routes=%d addresses=%d present=%t "
          "up=%t",
          luid, seen->ipv4Routes, seen->ipv4Addresses, seen->interfacePresent, seen->interfaceUp);
    }
    if (ctx->waitFor(kProbeInterval)) return {false, base::join(disableErr, last, ctx->err())};
  }
}

// A single blocking check that remembers nothing; verifyPolicyRelease is the counterpart that
// keeps its probe in a handle.
releaseOutcome verifyOrdinaryPolicyReleasedWith(interfaceLUID luid, const std::string& adapterName,
                                                std::chrono::nanoseconds timeout,
                                                const ordinaryPolicyReleaseOps& ops) {
  if (luid.empty()) return {false, errZeroLUID()};
  if (!ops.disable || !ops.observe) return {false, errVerifierIncomplete()};
  if (timeout <= std::chrono::nanoseconds::zero()) timeout = kMinimumVerification;
  auto [ctx, cancel] = base::withTimeout(base::background(), timeout);
  auto out = std::make_shared<base::Channel<ordinaryPolicyReleaseResult>>(1);
  startProbe(ctx, luid, adapterName, ops, out);
  // The waiter and the probe share one deadline, so at its end either may come first: an empty
  // result becomes the timeout error, a delivered one carries the probe's last observation.
  std::optional<ordinaryPolicyReleaseResult> r = out->recv(ctx);
  releaseOutcome outcome;
  if (!r) {
    outcome = {false, base::join(timedOut(timeout), ctx->err())};
  } else if (r->released) {
    outcome = {true, {}};
  } else {
    outcome = {false, notVerified(r->err)};
  }
  cancel();
  return outcome;
}

releaseOutcome verifyOrdinaryPolicyReleased(interfaceLUID luid, const std::string& adapterName) {
  return verifyOrdinaryPolicyReleasedWith(luid, adapterName, tunnelLimits().releaseTimeout,
                                          defaultOrdinaryPolicyReleaseOps());
}

// Remembers its probe in the handle: a proven release is answered from memory, while a failed or
// abandoned probe gives way to a new one. It takes no lock itself, so calls on the same handle
// must be serialised.
releaseOutcome verifyPolicyRelease(tunnelHandle* h, const std::string& adapterName,
                                   std::chrono::nanoseconds timeout,
                                   const ordinaryPolicyReleaseOps& ops) {
  if (!h || h->luid.empty()) return {false, errZeroLUID()};
  if (!ops.disable || !ops.observe) return {false, errVerifierIncomplete()};
  if (h->policyRelease && h->policyRelease->complete) {
    if (h->policyRelease->released) return {true, {}};
    // A finished failure is not final, since the policy may have gone since then; dropping it
    // makes the code below probe again.
    h->policyRelease->cancel();
    h->policyRelease.reset();
  }
  if (h->policyRelease && h->policyRelease->abandoned) {
    // A cancelled probe only reports what it saw before; a proof it found
    // still counts, anything else is looked at afresh.
    std::optional<ordinaryPolicyReleaseResult> late = h->policyRelease->done.tryRecv();
    if (late && late->released) {
      h->policyRelease->complete = true;
      h->policyRelease->released = true;
      return {true, {}};
    }
    h->policyRelease.reset();
  }
  if (timeout <= std::chrono::nanoseconds::zero()) timeout = kMinimumVerification;
  if (!h->policyRelease) {
    auto [ctx, cancel] = base::withTimeout(base::background(), timeout);
    auto state = std::make_shared<ordinaryPolicyReleaseState>();
    state->cancel = cancel;
    h->policyRelease = state;
    // The channel is the state's; the probe holds it through the aliasing
    // pointer, so the state outlives a probe the handle forgot.
    startProbe(ctx, h->luid, adapterName, ops,
               std::shared_ptr<base::Channel<ordinaryPolicyReleaseResult>>(state, &state->done));
  }
  auto state = h->policyRelease;
  // The probe's deadline began slightly before this wait, so its last findings can still arrive
  // here in place of a bare timeout.
  std::optional<ordinaryPolicyReleaseResult> r = state->done.recvFor(timeout);
  if (!r) {
    // The state stays in the handle so that the next call can still collect a late proof from it.
    state->abandoned = true;
    state->cancel();
    return {false, timedOut(timeout)};
  }
  state->complete = true;
  state->released = r->released;
  state->err = r->err;
  state->cancel();
  if (r->released) return {true, {}};
  return {false, notVerified(r->err)};
}

std::string ordinaryManagedPolicyCleanupError::message() const {
  return base::sprintf("managed policy cleanup failed; interface_luid=%d component=%s: %v", luid,
                       component, err);
}

// Tags the error with its interface and component, which is what lets the reconcile step below
// recognise it later.
base::Error markOrdinaryManagedPolicyCleanupError(interfaceLUID luid, const base::Error& err) {
  if (!err) return {};
  return base::Error(std::make_shared<ordinaryManagedPolicyCleanupError>(
      luid, "VPN-interface-configuration", err));
}

// Drops a cleanup error that a completed restore has made irrelevant, and passes everything else
// through unchanged.
base::Error reconcileOrdinaryManagedPolicyCleanupError(interfaceLUID luid, const base::Error& err,
                                                       bool restored) {
  if (!err) return {};
  // The record itself, not one wrapped inside another error.
  auto* rec = dynamic_cast<const ordinaryManagedPolicyCleanupError*>(err.node());
  // The interface, the component and the restore must all agree. An error recorded for interface 7
  // survives the teardown of interface 9, and so does a matching one when restored is false.
  if (rec && !luid.empty() && rec->luid == luid &&
      rec->component == "VPN-interface-configuration" && restored) {
    diagnosticLogf(
        "managed policy cleanup reported an error after verified release and physical restore; "
        "interface_luid=%d component=%s error=%v behavior=ignore_stale_exact_resource_error",
        luid, rec->component, rec->err);
    return {};
  }
  return err;
}

// Only the managed cleanup error can be dropped here. Component and finalizer errors are joined in
// whatever the value of restored.
base::Error ordinaryTeardownResultError(interfaceLUID luid,
                                        const std::vector<base::Error>& components,
                                        const base::Error& managedCleanup, bool restored,
                                        const base::Error& finalizer) {
  return base::join(base::join(components),
                    reconcileOrdinaryManagedPolicyCleanupError(luid, managedCleanup, restored),
                    finalizer);
}

physicalRestoreWork defaultPhysicalRestoreWork() {
  physicalRestoreWork w;
  w.restoreIPv4Routes = [](const std::vector<defaultRoute>& routes) {
    return restorePhysicalDefaultRoutesV4(routes);
  };
  w.restoreIPv6 = [](const defaultRouteV6& route) { return restoreIPv6Checked(route); };
  w.restoreOtherDNS = [](const std::vector<interfaceDNS>& records) {
    return restoreOtherDNSChecked(records);
  };
  w.clearLeakState = [](const std::string& runFolder) { return clearLeakStateChecked(runFolder); };
  return w;
}

namespace {

// Goes through closeComponent, so the step is bounded in time and a confirmed one is not run again
// under the same name, even with other arguments. The lambda copies work and arg because its
// thread may outlive this call.
template <class Arg>
base::Error restoreStep(tunnelHandle* h, const std::string& name,
                        const std::function<base::Error(const Arg&)>& work, const Arg& arg) {
  return closeComponent(h, name, [work, arg] { return work(arg); });
}

}  // namespace

// Call under teardownMu, which closeComponent requires. Errors are collected and not returned at
// once, so a failed IPv4 step does not keep IPv6 and DNS from being tried.
base::Error restoreOrdinaryPhysicalAfterPolicyRelease(tunnelHandle* h, bool released,
                                                      const base::Error& cause,
                                                      const physicalRestoreWork& work) {
  if (!h) return {};
  // Returns before any route, DNS record or barrier is touched, so a later call with a verified
  // release can still do the whole restore.
  if (!released) {
    diagnosticLogf(
        "ordinary tunnel teardown retained physical barriers; interface_luid=%d "
        "reason=policy_release_unverified error=%v",
        h->luid, cause);
    return base::join(base::errorf("%w: physical IPv4/IPv6/DNS retained because VPN policy "
                                   "removal was not verified",
                                   errTunnelCleanupIncomplete),
                      cause);
  }
  // Checked before the first step, so an incomplete set of operations cannot leave the network
  // half restored.
  if (!work.restoreIPv4Routes || !work.restoreIPv6 || !work.restoreOtherDNS ||
      !work.clearLeakState) {
    return base::errorf("%w: ordinary physical restore operations are incomplete",
                        errTunnelCleanupIncomplete);
  }
  std::vector<base::Error> recorded;
  if (h->killSwitchOn) {
    std::vector<defaultRoute> routes = h->origGatewaysV4;
    bool snapshotEmpty = false;
    // An empty snapshot is an error when an endpoint route is recorded, and the IPv4 step is then
    // skipped. Otherwise the single original gateway stands in if it is valid; failing that, the
    // step runs with an empty list.
    if (routes.empty()) {
      if (!h->endpointRoute.luid.empty()) {
        recorded.push_back(base::errorf("%w: IPv4 Kill Switch recovery snapshot is empty",
                                        errTunnelCleanupIncomplete));
        snapshotEmpty = true;
      } else if (h->origGateway.nextHop.isValid()) {
        routes.push_back(h->origGateway);
      }
    }
    if (!snapshotEmpty) {
      if (base::Error e = restoreStep(h, "physical-IPv4-routes", work.restoreIPv4Routes, routes)) {
        recorded.push_back(e);
      }
    }
  }
  if (h->ipv6Blocked) {
    if (base::Error e = restoreStep(h, "physical-IPv6-route", work.restoreIPv6, h->origGatewayV6)) {
      recorded.push_back(e);
    }
  }
  // Runs whether or not the kill switch or the IPv6 block was on, and its success is the condition
  // for closing the DNS barrier.
  base::Error dnsErr = restoreStep(h, "physical-DNS", work.restoreOtherDNS, h->blockedDNS);
  if (dnsErr) {
    recorded.push_back(dnsErr);
  } else if (closablePtr barrier = h->dnsBarrier) {
    // The lambda holds its own reference, so the barrier outlives a close that is still running
    // after its wait. The handle lets go of it only once the close is confirmed; after a failure
    // it stays for the next attempt.
    if (base::Error e = closeComponent(h, "DNS-barrier", [barrier] { return barrier->Close(); })) {
      recorded.push_back(e);
    } else {
      h->dnsBarrier.reset();
    }
  }
  // The leak state is cleared last and only after every step succeeded, so a failed restore leaves
  // it in place. This call runs on the current thread without the close limit.
  if (recorded.empty() && !h->dir.empty()) {
    if (base::Error e = work.clearLeakState(h->dir)) recorded.push_back(e);
  }
  if (recorded.empty()) return {};
  // Put at the front so that the joined error opens with the general failure, followed by the
  // steps that caused it.
  recorded.insert(recorded.begin(), base::errorf("%w: physical network restoration did not "
                                                 "complete",
                                                 errTunnelCleanupIncomplete));
  return base::join(recorded);
}

finalizeOutcome finalizeOrdinaryTeardown(const verifyOperation& verify, const stopOperation& stop,
                                         const restoreOperation& restore) {
  if (!stop || !restore) {
    return {false, base::errorf("%w: ordinary teardown finalizer is incomplete",
                                errTunnelCleanupIncomplete)};
  }
  // Without a verify operation the release is taken as given and the monitor is stopped straight
  // away.
  if (verify) {
    releaseOutcome v = verify();
    if (!v.released) {
      // The monitor keeps asserting the barriers while the policy may remain.
      return {false, restore(false, v.err)};
    }
  }
  // The monitor must stop before the restore, because a running one would keep asserting the
  // barriers that the restore removes.
  nativeLeakMonitorStopOutcome s = stop();
  if (s.stopped) {
    base::Error r = restore(true, {});
    // Success depends on the restore alone: a monitor that stopped with an error and a restore
    // without one give true together with the monitor's error.
    return {!r, base::join(s.err, r)};
  }
  // An unconfirmed stop is passed on as an unreleased policy, so
  // restoreOrdinaryPhysicalAfterPolicyRelease would keep the physical barriers and report this
  // cause.
  base::Error r = restore(
      false, base::join(s.err, base::newError("native leak monitor ownership snapshot was not "
                                              "obtained")));
  return {false, base::join(s.err, r)};
}

}  // namespace tessaline
