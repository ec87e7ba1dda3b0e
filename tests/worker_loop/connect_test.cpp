/*
 * Drives the worker's run phase inside the test process, with the network, guard, clock and mutex
 * supplied by the fixture. A test first sets node results, queued guard and pinning answers and
 * the moment the marker goes, then calls runPhase, or runPhaseWith when it replaces single
 * operations. Afterwards it compares the published statuses and the order of recorded events. This
 * state lives in the fixture, so a test that runs the phase more than once must reset what the
 * previous run used up.
 */
#include <gtest/gtest.h>

#include "loop_fixture.h"
#include "vpn/client/cmd/tessaline/common/run_marker.h"

namespace looptest {
namespace {

class InitialConnection : public loopTest {};

TEST_F(InitialConnection, TerminalStatusOfAFailedFirstSweep) {
  struct row {
    const char* name;
    bool guarded;
    base::Error bringUp;  // of A; B is refused
    bool stopAfterA;
    base::Error closeErr;
    bool emptyList;
    std::string status;
  };
  auto refused = base::newError("refused");
  auto cleanup = base::errorf("%w: router kept", errTunnelCleanupIncomplete);
  auto closeFailed = base::newError("guard policy stays");
  const std::string a = label("A") + ": ", b = label("B") + ": ";
  // The expected text shows which error wins. A stop during the sweep hides the refusals and ends
  // in down, unless closing the guard fails. An incomplete clean-up of A is reported for A and
  // outranks B's refusal. Otherwise the last refusal, B's, is shown, and a failed guard close is
  // appended on a new line and raises error to down-error.
  const row rows[] = {
      {"stop, guard closed", true, refused, true, {}, false, "down"},
      {"stop, guard close failed", true, refused, true, closeFailed, false,
       "down-error: VPN-worker получил команду остановки\nguard policy stays"},
      {"clean-up incomplete",
       false,
       cleanup,
       false,
       {},
       false,
       "down-error: " + a + "очистка VPN-туннеля не завершена: router kept"},
      {"other, guard close failed", true, refused, false, closeFailed, false,
       "down-error: " + b + "refused\nguard policy stays"},
      {"other, guard closed", true, refused, false, {}, false, "error: " + b + "refused"},
      {"nothing to sweep", false, {}, false, {}, true, "error: VPN-сервер не ответил"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    events.clear();
    statuses.clear();
    nodes.clear();
    guard.reset();
    // The previous row's run ended by releasing the mutex, so it has to be marked as held again.
    mutexHeld = true;
    marker = true;
    removeMarkerAt.reset();
    needGuard = r.guarded;
    if (r.guarded) {
      guard.emplace();
      guard->closeErr = r.closeErr;
    }
    nodes["A"].bringUpErr = r.bringUp;
    nodes["B"].bringUpErr = refused;
    // Uses the fixture's clock: A's attempt takes 1 s and the marker goes at that same instant, so
    // the stop is noticed after A and before B.
    if (r.stopAfterA) nodes["A"].bringUpTime = 1s, removeMarkerAt = now + 1s;
    if (r.emptyList) pinAnswers.push_back(pinnedCandidates{});
    runPhase(received({"A", "B"}, 2));
    EXPECT_EQ(lastStatus(), r.status) << dump();
    // Through the finishing publisher: the mutex went just before.
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[events.size() - 2], "mutex released") << dump();
    EXPECT_EQ(count("status stopping: освобождаю маршруты и сетевые компоненты"), 0);
    EXPECT_EQ(count("guard close"), r.guarded ? 1 : 0);
  }
}

TEST_F(InitialConnection, PhysicalLeaseChangesAreFollowedUntilACandidateComesUp) {
  needGuard = true;
  guard.emplace();
  // The first sweep: the network changed under it.
  nodes["A"].bringUpErr = base::errorf("lease: %w", errScopedTransitionPhysicalNetworkChanged);
  // One failure is queued for each step of the retry: observing the network, reconciling the
  // guard, looking up DNS and pinning again. They surface one at a time and in this order as the
  // four degraded statuses.
  physicalLeaseObservation unavailable;
  unavailable.err = base::errorf("%w: no uplink", errScopedTransitionPhysicalNetworkUnavailable);
  guard->observations = {unavailable};
  guard->reconcileErrs = {base::newError("router busy")};
  guard->lookupErrs = {base::newError("no DNS yet")};
  // The first answer serves the start and pins two candidates, of which one counts as initial; the
  // second fails the re-pin. The third pin finds the queue empty and succeeds.
  pinAnswers = {pinnedCandidates{candidates({"A", "B"}), 1}, base::newError("resolver timed out")};
  onWait = [this](int) { removeMarkerAt = now; };  // the loop's first wait ends the run
  // Each retry then clears one obstacle; the sweep after the re-pin wins.
  int sweeps = 0;
  auto o = ops();
  // The original operation is saved before it is replaced, since the wrapper calls it. A's error
  // is cleared on the second attempt only, so reaching up proves that a new sweep took place.
  auto bringUp = o.tunnel.bringUp;
  o.tunnel.bringUp = [&](const std::string& f, const transitionGuardPtr& g, const workerConfig& c) {
    if (++sweeps == 2) nodes["A"].bringUpErr = {};
    return bringUp(f, g, c);
  };
  runPhaseWith(o, received({"A", "B"}, 1));
  std::vector<std::string> want = {
      "degraded: физическая сеть ещё не готова; защищённый трафик заблокирован",
      "degraded: перестраиваю защищённую маршрутизацию",
      "degraded: ожидаю DNS новой физической сети",
      "degraded: ожидаю адреса VPN-серверов в новой сети",
      "up: " + label("A"),
      "stopping: освобождаю маршруты и сетевые компоненты",
      "down"};
  EXPECT_EQ(statuses, want) << dump();
  EXPECT_EQ(pins, 3);  // the start, the deferred re-pin, the one that worked
  EXPECT_EQ(count("guard invalidate initial-connect-physical-lease-change"), 5);
  EXPECT_TRUE(
      logged("VPN endpoints refreshed after initial physical lease change; candidates=2 "
             "initial_candidates=1"));
  // Only the initial candidates are swept.
  EXPECT_EQ(count("bring-up B"), 0);
}

TEST_F(InitialConnection, StopDuringTheLeaseRetryEndsDown) {
  needGuard = true;
  guard.emplace();
  nodes["A"].bringUpErr = base::errorf("lease: %w", errScopedTransitionPhysicalNetworkChanged);
  physicalLeaseObservation unavailable;
  unavailable.err = errScopedTransitionPhysicalNetworkUnavailable;
  // Three unavailable answers are queued but at most two may be used: the stop at 3 s has to break
  // off the retries while the network is still missing.
  guard->observations = {unavailable, unavailable, unavailable};
  removeMarkerAt = now + 3s;
  runPhase(received({"A"}));
  EXPECT_EQ(lastStatus(), "down") << dump();
  EXPECT_LE(count("guard observe"), 2);
}

TEST_F(InitialConnection, RefusedUpPublications) {
  // Integrity lost: the exit teardown follows at once, the loop never runs.
  needGuard = true;
  guard.emplace();
  guard->publishErrs = {base::errorf("commit: %w", errScopedTransitionPolicyIntegrity)};
  runPhase(received({"A"}));
  std::vector<std::string> want = {"stopping: нарушена целостность защищённой маршрутизации",
                                   "stopping: освобождаю маршруты и сетевые компоненты",
                                   "down-error: commit: scoped transition policy TUN integrity "
                                   "failed"};
  EXPECT_EQ(statuses, want) << dump();
  EXPECT_EQ(waits, 0);
  // The tunnel goes first, so the guard still stands while it is being torn down.
  EXPECT_LT(indexOf("teardown A"), indexOf("guard close"));

  // Any other refusal: the lease is revoked and the loop's first tick follows
  // the changed network, reconnecting in that tick.
  events.clear();
  statuses.clear();
  mutexHeld = true;
  // A new guard drops whatever the first half left queued in the old one; needGuard simply carries
  // over.
  guard.emplace();
  guard->publishErrs = {base::errorf("%w: relay generation is no longer attached",
                                     errScopedTransitionPhysicalNetworkChanged)};
  physicalLeaseObservation stale;
  stale.state = physicalLeaseState::stale;
  guard->observations = {stale};
  onWait = [this](int tick) {
    if (tick == 2) removeMarkerAt = now;
  };
  runPhase(received({"A", "B"}, 2));
  want = {"reconnecting: изменилась физическая сеть", "reconnecting: изменилась физическая сеть",
          "up: " + label("B"), "stopping: освобождаю маршруты и сетевые компоненты", "down"};
  EXPECT_EQ(statuses, want) << dump();
  EXPECT_EQ(count("guard invalidate initial-up-commit-failed"), 1);
  EXPECT_LT(indexOf("teardown A"), indexOf("guard reconcile A"));
  // The reconnect goes to B, not back to A, whose connection was just given up.
  EXPECT_EQ(broughtUp(), (std::vector<std::string>{"A", "B"}));
}

TEST_F(InitialConnection, StepsBeforeTheSweep) {
  // Pinning refused: its own terminal status, the mutex released first.
  pinAnswers.push_back(base::newError("no IPv4 address for node.test"));
  runPhase(received({"A"}));
  EXPECT_EQ(statuses, std::vector<std::string>{"error: no IPv4 address for node.test"});
  EXPECT_FALSE(mutexHeld);

  statuses.clear();
  mutexHeld = true;
  needGuard = true;
  // Compare the two refusals: failed pinning ends in a plain error, while a guard that could not
  // start ends in down-error. In both cases no node is brought up.
  guardStartErr = base::newError("relay unavailable");
  runPhase(received({"A"}));
  EXPECT_EQ(statuses, std::vector<std::string>{"down-error: relay unavailable"});
  EXPECT_EQ(broughtUp().size(), 0u);

  statuses.clear();
  mutexHeld = true;
  needGuard = false;
  // The marker is gone before the phase begins, so it ends in down without trying a node. The
  // guard error set above plays no part once needGuard is false.
  removeMarkerAt = now;
  runPhase(received({"A"}));
  EXPECT_EQ(statuses, std::vector<std::string>{"down"});
}

// Covers exceptions thrown out of the injected operations. The mutex may be released only when
// nothing was held at the time of the fault; otherwise it is kept, so that no successor starts
// beside a teardown that may be unfinished.
class WorkerFault : public loopTest {};

TEST_F(WorkerFault, FaultInTheLoopTearsDownFirstAndKeepsTheMutex) {
  // The first call sets the handshake baseline; the tick's faults.
  throwInStats = [calls = 0]() mutable {
    if (++calls > 1) throw std::runtime_error("boom");
  };
  runPhase(received({"A"}));
  // The teardown publishes its usual stopping and down first, and the fault is reported after
  // them, so the last status a client reads is the failure.
  std::vector<std::string> want = {"up: " + label("A"),
                                   "stopping: освобождаю маршруты и сетевые компоненты", "down",
                                   "down-error: аварийное завершение VPN-worker: boom"};
  EXPECT_EQ(statuses, want) << dump();
  EXPECT_LT(indexOf("teardown A"), indexOf("status down"));
  // A handle was held when it struck: no successor while closes may run.
  EXPECT_TRUE(mutexKept);
  EXPECT_TRUE(mutexHeld);
  EXPECT_EQ(count("mutex released"), 0);
}

TEST_F(WorkerFault, FaultWithNothingHeldReleasesTheMutexBeforeItsStatus) {
  // The tick tore A down, then the refresh faulted with nothing held.
  staleTicks["A"] = {true};
  auto o = ops();
  // The first call serves the pinning at start and succeeds; the next one, made by the refresh
  // after the teardown, throws.
  o.pinning.pin = [first = true](
                      const std::vector<workerConfig>& u, size_t n, std::string_view,
                      const hostLookupFn&) mutable -> base::Result<pinnedCandidates> {
    if (!first) throw std::runtime_error("resolver fault");
    first = false;
    return pinnedCandidates{u, n};
  };
  runPhaseWith(o, received({"A"}));
  EXPECT_EQ(lastStatus(), "down-error: аварийное завершение VPN-worker: resolver fault") << dump();
  EXPECT_FALSE(mutexKept);
  EXPECT_LT(indexOf("mutex released"), indexOf("status down-error: аварийное завершение "
                                               "VPN-worker: resolver fault"));
  // Once only: the fault handling must not close again what the tick had already torn down.
  EXPECT_EQ(count("teardown A"), 1);
}

TEST_F(WorkerFault, FaultDuringTheFirstSweepStillTearsDownWhatItHeld) {
  auto o = ops();
  // Throws after A was brought up but before it was reported up, so a handle exists although no up
  // status does. The teardown must still reach it.
  o.tunnel.readinessError = [](const tunnelHandlePtr&) -> base::Error {
    throw std::runtime_error("probe fault");
  };
  runPhaseWith(o, received({"A"}));
  std::vector<std::string> want = {"stopping: освобождаю маршруты и сетевые компоненты", "down",
                                   "down-error: аварийное завершение VPN-worker: probe fault"};
  EXPECT_EQ(statuses, want) << dump();
  EXPECT_EQ(count("teardown A"), 1);
  EXPECT_TRUE(mutexKept);
}

TEST_F(WorkerFault, FaultInsideTheExitTeardownKeepsTheMutex) {
  onWait = [this](int) { removeMarkerAt = now; };
  auto o = ops();
  // When the teardown itself throws, nothing shows that the tunnel is closed. No down is published
  // between stopping and the failure, and the mutex stays held.
  o.tunnel.tearDown = [](const tunnelHandlePtr&) -> base::Error {
    throw std::runtime_error("close fault");
  };
  runPhaseWith(o, received({"A"}));
  std::vector<std::string> want = {"up: " + label("A"),
                                   "stopping: освобождаю маршруты и сетевые компоненты",
                                   "down-error: аварийное завершение VPN-worker: close fault"};
  EXPECT_EQ(statuses, want) << dump();
  EXPECT_TRUE(mutexKept);
  EXPECT_TRUE(mutexHeld);
}

}  // namespace
}  // namespace looptest
