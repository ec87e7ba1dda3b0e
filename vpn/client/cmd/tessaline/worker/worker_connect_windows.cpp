#include "vpn/client/cmd/tessaline/worker/worker_connect_windows.h"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "vpn/client/cmd/tessaline/common/run_marker.h"
#include "vpn/client/cmd/tessaline/diag/diagnostic_windows.h"
#include "vpn/client/cmd/tessaline/guard/scoped_transition_errors_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/netconfig_windows.h"
#include "vpn/client/cmd/tessaline/worker/candidate_sweep_windows.h"
#include "vpn/client/cmd/tessaline/worker/connection_identity_windows.h"
#include "vpn/client/cmd/tessaline/worker/supervision_tick_windows.h"
#include "vpn/client/cmd/tessaline/worker/worker_up_publication_windows.h"

namespace tessaline {
namespace {

using namespace std::chrono_literals;

constexpr auto physicalRetryWait = 2s;

struct phase {
  workerLoopState s;
  recordWorkerFault recordFault;
  bool teardownArmed = false;
  bool faultWhileHolding = false;
};

std::vector<workerConfig> candidateList(const workerConfig& received) {
  std::vector<workerConfig> list{received};
  for (const auto& alternate : received.Alternates) list.push_back(alternate);
  for (auto& c : list) c.Alternates.clear();
  return list;
}

size_t initialCandidateCount(const workerConfig& received, size_t listLength) {
  int64_t n = received.InitialCandidateCount;
  return n >= 1 && static_cast<uint64_t>(n) <= listLength ? static_cast<size_t>(n) : 1;
}

const workerConfig& firstPinned(const workerLoopState& s, const workerConfig& received) {
  return s.pinned.empty() ? received : s.pinned.front();
}

void logPolicy(const workerLoopState& s, const workerConfig& received) {
  std::vector<std::string> order;
  for (const auto& c : s.pinned)
    order.push_back(workerConnectionLabel(c) + " @ " + workerEndpoint(c));
  diagnosticLogf(
      "worker policy loaded; traffic_mode=%s kill_switch=%t initial_candidates=%d "
      "recovery_candidates=%d order=%s",
      received.TrafficMode, received.KillSwitch, static_cast<uint64_t>(s.pinnedInitialCount),
      static_cast<uint64_t>(s.pinned.size()), base::joinStrings(order, " -> "));
}

sweepOutcome initialSweep(workerLoopState& s) {
  size_t n = std::min(s.pinnedInitialCount, s.pinned.size());
  std::vector<workerConfig> lead(s.pinned.begin(), s.pinned.begin() + static_cast<long>(n));
  return reconnectWithTransitionGuard(s.ops, lead, s.runFolder, 0, s.runMarkerPath, s.guard,
                                      &s.held);
}

bool backoff(workerLoopState& s) {
  return waitWorkerBackoffWith(s.runMarkerPath, physicalRetryWait, backoffClockOf(s.ops.clock));
}

// The guard saw the physical network change under the first sweep: follow
// the new network and sweep again until that stops being the reason.
sweepOutcome followInitialLeaseChanges(workerLoopState& s, sweepOutcome r) {
  base::Error& cur = r.err;
  auto retry = [&s](const base::Error& err) {
    return shouldRetryInitialEndpointRefresh(err, [&s] { return backoff(s); });
  };
  while (s.guard && !r.success && isScopedTransitionPhysicalLeaseError(cur)) {
    s.ops.guard.invalidate(s.guard, "initial-connect-physical-lease-change");
    if (!s.ops.clock.shouldRun(s.runMarkerPath)) {
      cur = errWorkerStopRequested;
      break;
    }
    physicalLeaseObservation obs = s.ops.guard.observe(s.guard);
    if (obs.err) {
      s.out.publish("degraded: физическая сеть ещё не готова; защищённый трафик заблокирован");
      if (!backoff(s)) {
        cur = errWorkerStopRequested;
        break;
      }
      cur = obs.err;
      continue;
    }
    if (base::Error err = s.ops.guard.reconcile(
            s.guard, s.pinned.empty() ? workerConfig{} : s.pinned.front(), obs)) {
      if (base::is(err, errTunnelCleanupIncomplete)) {
        cur = err;
        break;
      }
      diagnosticLogf(
          "initial scoped transition physical lease reconcile deferred; error=%v "
          "behavior=relay_detached_retry",
          err);
      s.out.publish("degraded: перестраиваю защищённую маршрутизацию");
      if (!backoff(s)) {
        cur = errWorkerStopRequested;
        break;
      }
      cur = base::join(errScopedTransitionPhysicalNetworkChanged, err);
      continue;
    }
    auto lookup = endpointLookupForReconnect(s.ops, s.guard, nullptr);
    if (!lookup.ok()) {
      cur = base::join(errScopedTransitionPhysicalNetworkUnavailable, lookup.error());
      diagnosticLogf(
          "initial VPN endpoint resolver unavailable after physical lease change; "
          "error=%v behavior=bounded_retry",
          lookup.error());
      s.out.publish("degraded: ожидаю DNS новой физической сети");
      if (!retry(cur)) cur = errWorkerStopRequested;
      continue;
    }
    auto pinned = s.ops.pinning.pin(s.unpinned, s.initialCount, s.runMarkerPath, *lookup);
    if (!pinned.ok()) {
      if (base::is(pinned.error(), errWorkerStopRequested)) {
        cur = pinned.error();
        break;
      }
      cur = base::join(errScopedTransitionPhysicalNetworkUnavailable, pinned.error());
      diagnosticLogf(
          "initial VPN endpoint refresh deferred after physical lease change; "
          "error=%v behavior=bounded_retry",
          pinned.error());
      s.out.publish("degraded: ожидаю адреса VPN-серверов в новой сети");
      if (!retry(cur)) cur = errWorkerStopRequested;
      continue;
    }
    s.pinned = std::move(pinned->list);
    s.pinnedInitialCount = pinned->initialCount;
    diagnosticLogf(
        "VPN endpoints refreshed after initial physical lease change; candidates=%d "
        "initial_candidates=%d",
        static_cast<uint64_t>(s.pinned.size()), static_cast<uint64_t>(s.pinnedInitialCount));
    r = initialSweep(s);
  }
  return r;
}

// The terminal status of an initial connection that reached no candidate.
std::string initialFailureStatus(const base::Error& cur, const base::Error& closeErr) {
  bool cleanup = cur && base::is(cur, errTunnelCleanupIncomplete);
  bool stop = cur && base::is(cur, errWorkerStopRequested) && !cleanup;
  if (stop && !closeErr) return "down";
  if (stop || cleanup || closeErr) return "down-error: " + base::join(cur, closeErr).message();
  if (cur) return "error: " + cur.message();
  return "error: VPN-сервер не ответил";
}

base::Error closeGuard(workerLoopState& s) {
  if (!s.guard) return base::Error();
  transitionGuardPtr g = std::move(s.guard);
  s.guard.reset();
  return s.ops.guard.close(g);
}

// False when the worker leaves without entering the loop.
bool connectInitially(phase& p) {
  workerLoopState& s = p.s;
  sweepOutcome r = followInitialLeaseChanges(s, initialSweep(s));
  if (!r.success) {
    base::Error closeErr = closeGuard(s);
    s.out.finish(initialFailureStatus(r.err, closeErr));
    return false;
  }
  p.teardownArmed = true;
  adoptWinner(s, r.handle, r.index);
  base::Error err =
      publishAttachedCandidate(s.ops, s.guard, s.active->router.transitionLease,
                               upPublication(s, "tunnel verified; connection=%s vpn_exit_ip=%s"));
  if (err && base::is(err, errScopedTransitionPolicyIntegrity)) {
    diagnosticLogf(
        "initial up publication aborted; error=%v "
        "behavior=terminal_policy_integrity_teardown",
        err);
    s.out.publish("stopping: нарушена целостность защищённой маршрутизации");
    s.stopCause = err;
    return false;
  }
  if (err) {
    s.ops.guard.invalidate(s.guard, "initial-up-commit-failed");
    diagnosticLogf("initial up publication suppressed; error=%v behavior=relay_revoked_reconcile",
                   err);
    s.out.publish("reconnecting: изменилась физическая сеть");
  }
  auto last = s.ops.tunnel.stats(s.active).lastHandshake;
  s.handshakeBaseline =
      last != std::chrono::system_clock::time_point{} ? last : s.ops.clock.wallNow();
  s.pendingStart = -1;
  s.sweepFailures = 0;
  return true;
}

void superviseUntilEnd(workerLoopState& s) {
  for (;;) {
    auto guardChanges = s.guard ? s.ops.guard.changeNotifications(s.guard) : nullptr;
    auto monitorEvents = s.guard ? nullptr : tunnelNativeLeakEvents(s.active);
    auto woke = s.ops.clock.wait(guardChanges, monitorEvents, s.ops.schedule.tick);
    tickOutcome t = runSupervisionTick(s, woke);
    if (t.loopEnds) {
      s.stopCause = t.stopCause;
      return;
    }
  }
}

// Pins the candidates' endpoints, starts the transition guard when the
// configuration needs one, connects, and supervises until the loop ends.
void connect(phase& p, const workerConfig& received) {
  workerLoopState& s = p.s;
  s.unpinned = candidateList(received);
  s.initialCount = initialCandidateCount(received, s.unpinned.size());
  s.speedTestToken = received.SpeedTestToken;
  auto pinned =
      s.ops.pinning.pin(s.unpinned, s.initialCount, s.runMarkerPath, s.ops.pinning.systemLookup);
  if (!pinned.ok()) {
    s.out.finish(initialEndpointPinTerminalStatus(pinned.error()));
    return;
  }
  s.pinned = std::move(pinned->list);
  s.pinnedInitialCount = pinned->initialCount;
  if (!s.ops.clock.shouldRun(s.runMarkerPath)) {
    s.out.finish("down");
    return;
  }
  if (s.ops.guard.needsGuard(received)) {
    auto guard = s.ops.guard.start(s.runFolder, firstPinned(s, received));
    if (!guard.ok()) {
      s.out.finish("down-error: " + guard.error().message());
      return;
    }
    s.guard = *guard;
  }
  logPolicy(s, received);
  if (connectInitially(p)) superviseUntilEnd(s);
}

void exitTeardown(phase& p) {
  workerLoopState& s = p.s;
  s.out.publish("stopping: освобождаю маршруты и сетевые компоненты");
  tunnelHandlePtr h = s.active ? s.active : s.held;
  std::function<base::Error()> candidate;
  if (h) candidate = [&s, h] { return tearDownCandidateWithTransitionGuard(s.ops, h, s.guard); };
  base::Error err = closeCandidateBeforeTransitionGuard(candidate, [&s] { return closeGuard(s); });
  s.active.reset();
  s.held.reset();
  // A machine left closed for the client's recovery is what the user must
  // read first; the cause follows.
  base::Error joined = base::is(err, errKillSwitchHeldClosed) ? base::join(err, s.stopCause)
                                                              : base::join(s.stopCause, err);
  std::string text = joined ? "down-error: " + joined.message() : "down";
  if (p.faultWhileHolding) {
    s.out.keepMutex();
    s.out.publish(text);
    return;
  }
  s.out.finish(text);
}

// The exit step that tears down what is held. Before the first
// "up" it runs only after a fault that struck while something was held.
void exitTeardownStep(phase& p) {
  if (!p.teardownArmed && !p.faultWhileHolding) return;
  try {
    exitTeardown(p);
  } catch (const std::exception& e) {
    p.s.out.keepMutex();
    p.recordFault(e.what());
  } catch (...) {
    p.s.out.keepMutex();
    p.recordFault("unknown fault");
  }
}

}  // namespace

void runConnectionPhase(workerLoopOps ops, workerPublishers out, const workerConnectionPaths& paths,
                        const workerConfig& received, base::ExitSteps& exits,
                        recordWorkerFault recordFault) {
  auto p = std::make_shared<phase>();
  p->s.ops = std::move(ops);
  p->s.out = std::move(out);
  p->s.runFolder = paths.runFolder;
  p->s.runMarkerPath = paths.runMarker;
  p->s.statsPath = paths.stats;
  p->recordFault = std::move(recordFault);
  exits.push("exit teardown", [p] {
    exitTeardownStep(*p);
    return base::Error();
  });
  try {
    connect(*p, received);
  } catch (...) {
    p->faultWhileHolding = p->s.active || p->s.held || p->s.guard;
    throw;
  }
}

}  // namespace tessaline
