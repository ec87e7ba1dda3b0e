/*
 * Runs the reconnect sweep directly, without the connection phase around it, against the fixture's
 * fake nodes. Each test scripts how nodes come up, become ready or tear down, calls sweep(), and
 * then checks the returned outcome together with the recorded events. An ordinary refusal or a
 * readiness timeout moves the sweep on to the next candidate, while a stop, a failed teardown or a
 * changed physical network ends it. Scripts and events live in the fixture, so tests that sweep
 * more than once reset what the next sweep must not inherit.
 */
#include <gtest/gtest.h>

#include "loop_fixture.h"
#include "vpn/client/cmd/tessaline/common/run_marker.h"

namespace looptest {
namespace {

class Sweep : public loopTest {
 protected:
  // The guard token is taken at the time of the call, so it is null until the test fills guard.
  sweepOutcome sweep(const std::vector<workerConfig>& list, size_t start,
                     tunnelHandlePtr* held = nullptr) {
    return reconnectWithTransitionGuard(ops(), list, "run", start, "marker", guardPtr(), held);
  }
};

// Starting at 2 of five the order is C, D, E, A, B, which makes B's refusal the last error, while
// the reported index stays at the start, 2.
TEST_F(Sweep, TriesEveryCandidateOnceFromTheStartAndWrapsAround) {
  for (auto n : {"A", "B", "C", "D", "E"}) nodes[n].bringUpErr = base::newError("refused");
  auto r = sweep(candidates({"A", "B", "C", "D", "E"}), 2);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(broughtUp(), (std::vector<std::string>{"C", "D", "E", "A", "B"}));
  EXPECT_EQ(r.index, 2u);
  // The last error, naming its candidate.
  EXPECT_EQ(r.err.message(), label("B") + ": refused");
  EXPECT_TRUE(logged("connection sweep failed; candidates=5 error=" + label("B") + ": refused"));

  events.clear();
  nodes["A"] = {};
  // A start of 3 lies beyond a list of one, and the sweep still tries A and reports index 0.
  auto one = sweep(candidates({"A"}), 3);
  EXPECT_TRUE(one.success);
  EXPECT_EQ(one.index, 0u);
  EXPECT_EQ(broughtUp(), std::vector<std::string>{"A"});
}

TEST_F(Sweep, WinnerCarriesItsAttemptAndTheOthersWereTornDown) {
  // Without a value A comes up but does not become ready, so the sweep has to tear it down before
  // it can try B.
  nodes["A"].readyAfter.reset();
  nodes["B"].readyAfter = 3s;
  auto r = sweep(candidates({"A", "B"}), 0);
  ASSERT_TRUE(r.success) << r.err.message();
  EXPECT_EQ(r.index, 1u);
  EXPECT_EQ(nameOf.at(r.handle.get()), "B");
  EXPECT_EQ(r.handle->connectionLabel, label("B"));
  std::string pid = std::to_string(win::GetCurrentProcessId());
  EXPECT_EQ(r.handle->attemptID.rfind(pid + "-", 0), 0u);
  EXPECT_EQ(r.handle->configFingerprint.size(), 12u);
  // A timed out after ten tests a second apart, torn down before B came up.
  EXPECT_EQ(count("readiness A"), 11);
  EXPECT_LT(indexOf("teardown A"), indexOf("bring-up B"));
  EXPECT_EQ(count("teardown B"), 0);
  EXPECT_EQ(count("readiness_failed A"), 1);
  EXPECT_EQ(count("readiness_ok B"), 1);
}

// Time spent in the bring-up counts against readiness, yet a slow node still gets one question. A
// fails it and is torn down; B, ready 12s after its start, passes it as soon as its 12s bring-up
// returns.
TEST_F(Sweep, SlowBringUpIsStillTestedOnce) {
  nodes["A"].bringUpTime = 12s;
  nodes["A"].readyAfter.reset();
  nodes["B"].bringUpTime = 12s;
  nodes["B"].readyAfter = 12s;
  auto r = sweep(candidates({"A", "B"}), 0);
  EXPECT_EQ(count("readiness A"), 1);
  EXPECT_EQ(count("teardown A"), 1);
  ASSERT_TRUE(r.success);
  EXPECT_EQ(r.index, 1u);
}

TEST_F(Sweep, StopDuringReadinessTearsDownWithinASecond) {
  nodes["A"].readyAfter.reset();
  // Half a second off the whole-second readiness tests, so the stop falls between two of them and
  // must be noticed by 4.5s.
  auto removed = now + 3500ms;
  removeMarkerAt = removed;
  tunnelHandlePtr held;
  auto r = sweep(candidates({"A", "B"}), 0, &held);
  EXPECT_FALSE(r.success);
  EXPECT_TRUE(base::is(r.err, errWorkerStopRequested));
  EXPECT_FALSE(base::is(r.err, errTunnelCleanupIncomplete));
  EXPECT_EQ(count("teardown A"), 1);
  EXPECT_EQ(count("readiness_cancelled A"), 1);
  EXPECT_EQ(broughtUp(), std::vector<std::string>{"A"});
  EXPECT_LE(now - removed, 1s);
  // The teardown succeeded, so no handle is left for the caller to clean up.
  EXPECT_FALSE(held);

  // A teardown that fails on the way out is part of the answer.
  events.clear();
  // The first sweep latched the marker to false; without this the second would be stopped before
  // it began.
  marker = true;
  now = removed;
  removeMarkerAt = now + 2s;
  nodes["A"].teardownErr = base::newError("route stays");
  r = sweep(candidates({"A"}), 0);
  // One error carries both identities, so a caller can see the stop and still learn that cleanup
  // is unfinished.
  EXPECT_TRUE(base::is(r.err, errWorkerStopRequested));
  EXPECT_TRUE(base::is(r.err, errTunnelCleanupIncomplete));
  EXPECT_NE(r.err.message().find("route stays"), std::string::npos);
}

TEST_F(Sweep, FatalErrorsEndTheSweepAtOnce) {
  struct row {
    const char* name;
    base::Error bringUp;
    base::Error teardown;
    // Refers to the shared error object that base::is looks for inside the wrapped error.
    const base::Error& identity;
  };
  const row rows[] = {
      {"cleanup",
       base::errorf("%w: router kept", errTunnelCleanupIncomplete),
       {},
       errTunnelCleanupIncomplete},
      {"changed",
       base::errorf("lease: %w", errScopedTransitionPhysicalNetworkChanged),
       {},
       errScopedTransitionPhysicalNetworkChanged},
      {"unavailable",
       base::errorf("lease: %w", errScopedTransitionPhysicalNetworkUnavailable),
       {},
       errScopedTransitionPhysicalNetworkUnavailable},
      {"teardown", {}, base::newError("adapter stays"), errTunnelCleanupIncomplete},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    events.clear();
    nodes.clear();
    nodes["A"].bringUpErr = r.bringUp;
    // Matters for the last row, whose bring-up succeeds: A has to time out so that its failing
    // teardown is reached.
    nodes["A"].readyAfter.reset();
    nodes["A"].teardownErr = r.teardown;
    auto out = sweep(candidates({"A", "B", "C"}), 0);
    EXPECT_FALSE(out.success);
    EXPECT_TRUE(base::is(out.err, r.identity)) << out.err.message();
    // In the teardown row the candidate's label must stand directly before the teardown's own
    // text; the other rows check just for the label.
    std::string named = r.teardown ? label("A") + ": adapter stays" : label("A") + ": ";
    EXPECT_NE(out.err.message().find(named), std::string::npos) << out.err.message();
    EXPECT_EQ(broughtUp(), std::vector<std::string>{"A"});
  }
}

// A failure here comes with an empty error, so callers must test success and not err.
TEST_F(Sweep, EmptyListFailsWithoutAnError) {
  auto r = sweep({}, 0);
  EXPECT_FALSE(r.success);
  EXPECT_FALSE(r.err);
  EXPECT_TRUE(logged("connection sweep started; candidates=0 start_index=0"));
  EXPECT_TRUE(logged("connection sweep failed; candidates=0 error=<nil>")) << logText();
}

TEST_F(Sweep, CandidateNeedingAGuardFailsTheSweepWithoutOne) {
  needGuard = true;
  auto r = sweep(candidates({"A", "B"}), 0);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.err.message(), "Kill Switch transition requires a stable policy guard");
  // The refusal comes before any bring-up, so no event is recorded.
  EXPECT_TRUE(events.empty());

  // With the guard, its admission decides after readiness.
  guard.emplace();
  // A becomes ready first and is then turned down by the guard. The changed network is fatal to
  // the sweep, so A is torn down and B is not tried.
  guard->acceptsErr = base::errorf("%w: state=3", errScopedTransitionPhysicalNetworkChanged);
  r = sweep(candidates({"A", "B"}), 0);
  EXPECT_TRUE(base::is(r.err, errScopedTransitionPhysicalNetworkChanged));
  EXPECT_EQ(count("readiness_physical_lease_changed A"), 1);
  EXPECT_EQ(count("teardown A"), 1);
  EXPECT_EQ(broughtUp(), std::vector<std::string>{"A"});
}

}  // namespace
}  // namespace looptest
