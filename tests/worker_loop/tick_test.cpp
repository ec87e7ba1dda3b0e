/*
 * Drives the worker's connection loop through a scripted fixture and checks the exact status
 * texts, the order of recorded events and the number of waits. A loop test first sets what nodes,
 * pin lookups and the guard will answer, then installs an onWait hook that changes the scene
 * during a chosen wait, and only then calls runPhase. What the run did is read back from statuses
 * and events. The plain TEST cases check pure functions for back-off, candidate choice and the
 * health schedule.
 */
#include <gtest/gtest.h>

#include "loop_fixture.h"

namespace looptest {
namespace {

class Tick : public loopTest {
 protected:
  const std::string stopping = "stopping: освобождаю маршруты и сетевые компоненты";
  const std::string integrity = "stopping: нарушена целостность защищённой маршрутизации";
  const std::string changed = "reconnecting: изменилась физическая сеть";
  // Ends a run from inside its n-th wait by dating the marker's removal to the current moment. It
  // occupies the one onWait hook, so a test with its own hook has to set removeMarkerAt there
  // instead. n is captured by value because the hook runs after this call has returned.
  void stopAtWait(int n) {
    onWait = [this, n](int tick) {
      if (tick == n) removeMarkerAt = now;
    };
  }
};

TEST(TickRules, BackoffAndIndexRules) {
  using namespace std::chrono_literals;
  // The delay doubles from the second failure: 2 gives 10s, 3 gives 20s, 4 gives 40s, and the 80s
  // due at 5 is cut to 60s. Zero failures wait as long as one, and a count of 60 must still give
  // the cap.
  const std::pair<int64_t, std::chrono::nanoseconds> backoff[] = {
      {0, 5s}, {1, 5s}, {2, 10s}, {3, 20s}, {4, 40s}, {5, 60s}, {6, 60s}, {60, 60s}};
  for (auto [failures, want] : backoff) EXPECT_EQ(reconnectBackoff(failures), want) << failures;
  auto list = loopTest::candidates({"A", "C", "D"});
  // Canonical indexes 2 and 3 at positions 1 and 2 leave a gap, as if the candidate with index 1
  // had gone. The answer is a position, not a canonical index: after 1 the next higher index is 2,
  // found at position 1; after 3 nothing is higher, so the search wraps to 0.
  list[1].canonicalCandidateIndex = 2;
  list[2].canonicalCandidateIndex = 3;
  EXPECT_EQ(nextPinnedCandidateAfterLogical(list, 0), 1u);
  EXPECT_EQ(nextPinnedCandidateAfterLogical(list, 1), 1u);
  EXPECT_EQ(nextPinnedCandidateAfterLogical(list, 2), 2u);
  EXPECT_EQ(nextPinnedCandidateAfterLogical(list, 3), 0u);
  EXPECT_EQ(nextReconnectIndex(1, 3), 2u);
  EXPECT_EQ(nextReconnectIndex(2, 3), 0u);
  EXPECT_EQ(nextReconnectIndex(0, 1), 0u);
}

TEST_F(Tick, FailedSweepsBackOffAndAStopEndsTheWaitWithinASlice) {
  staleTicks["A"] = {true};
  steady::time_point removed;
  onWait = [&](int tick) {
    // The refusal starts at the first wait, so A's first connection succeeds and every sweep after
    // it fails.
    if (tick == 1) nodes["A"].bringUpErr = base::newError("refused");
    // In the middle of the sixth back-off: the timer, the sweep, then 30.1 s.
    if (tick == 6) removeMarkerAt = removed = now + 2s + 30100ms;
  };
  runPhase(received({"A"}));
  std::vector<std::string> delays;
  const std::string prefix = "degraded: все известные серверы недоступны, повтор через ";
  for (const auto& s : statuses) {
    if (s.rfind(prefix, 0) == 0) delays.push_back(s.substr(prefix.size()));
  }
  // Six failed sweeps give six delays; the fifth and sixth both show the 60s cap. The stop falls
  // inside the sixth delay, so there is no seventh.
  EXPECT_EQ(delays, (std::vector<std::string>{"5s", "10s", "20s", "40s", "1m0s", "1m0s"}))
      << dump();
  EXPECT_EQ(statuses.front(), "up: " + label("A"));
  EXPECT_EQ(statuses[1], "reconnecting: " + label("A"));
  EXPECT_EQ(lastStatus(), "down");
  ASSERT_TRUE(stoppingAt);
  EXPECT_GE(*stoppingAt, removed);
  // The stop comes about halfway through a 60s delay, so this bound holds only if the delay is
  // waited out in short slices that look at the marker.
  EXPECT_LE(*stoppingAt - removed, 250ms);
  // Every sweep after a failure refreshed the endpoints first.
  EXPECT_EQ(pins, 7);
}

// Leak monitor whose queue the test fills or closes itself. Stop leaves the queue alone, so a
// close seen by the loop comes from the test's hook.
struct fakeMonitor : nativeLeakMonitorLifecycle {
  std::shared_ptr<base::Channel<nativeLeakMonitorEvent>> events =
      std::make_shared<base::Channel<nativeLeakMonitorEvent>>(8, base::OverflowPolicy::dropOldest);
  std::shared_ptr<base::Channel<nativeLeakMonitorEvent>> Events() override { return events; }
  nativeLeakMonitorStopAnswer Stop() override { return {}; }
};

// An event with an error and a closed queue are both terminal: one teardown, no second bring-up,
// and a down-error that names the reason.
TEST_F(Tick, LeakMonitorEvents) {
  struct row {
    const char* name;
    bool close;  // the queue closes instead of an event with an error
    std::string status;
  };
  const row rows[] = {
      {"failed re-assertion", false,
       "down-error: очистка VPN-туннеля не завершена: native leak monitor (dns-barrier): dns "
       "changed"},
      {"queue closed", true,
       "down-error: очистка VPN-туннеля не завершена: native leak monitor "
       "(monitor-events-closed): native leak monitor stopped unexpectedly"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Both rows run on one fixture object, so the records of the first would be counted in the
    // second without this reset.
    events.clear();
    statuses.clear();
    waits = 0;
    mutexHeld = true;
    auto monitor = std::make_shared<fakeMonitor>();
    auto o = ops();
    // The fixture's function is copied out before it is replaced; calling o.tunnel.bringUp from
    // the wrapper would call the wrapper again.
    auto bringUp = o.tunnel.bringUp;
    o.tunnel.bringUp = [&](const std::string& f, const transitionGuardPtr& g,
                           const workerConfig& c) {
      auto h = bringUp(f, g, c);
      if (h.ok()) (*h)->nativeLeakMonitor = monitor;
      return h;
    };
    onWait = [&](int tick) {
      // An event without an error only ends the wait early.
      if (tick == 1) monitor->events->trySend({"dns-barrier", true, base::Error()});
      if (tick == 3 && r.close) monitor->events->close();
      if (tick == 3 && !r.close) {
        monitor->events->trySend({"dns-barrier", true, base::newError("dns changed")});
      }
    };
    runPhaseWith(o, received({"A"}));
    std::vector<std::string> want = {
        "up: " + label("A"), "stopping: не удалось подтвердить сетевую защиту", stopping, r.status};
    EXPECT_EQ(statuses, want) << dump();
    // The failure arrives during the third wait, so a count of 3 shows that the loop started no
    // further wait after it.
    EXPECT_EQ(waits, 3);
    EXPECT_EQ(count("teardown A"), 1);
    EXPECT_EQ(count("bring-up A"), 1);
  }
}

TEST_F(Tick, GuardedLeaseChangeTearsDownBeforeReconcileAndReconnectsInTheSameTick) {
  needGuard = true;
  guard.emplace();
  nodes["A"].readyAfter.reset();  // B wins the first sweep
  physicalLeaseObservation moved;
  moved.state = physicalLeaseState::changed;
  // The first observation reports no change and lets B stay up for a tick; the second reports the
  // move.
  guard->observations = {physicalLeaseObservation{}, moved};
  // The new network drops B: the next after it is C, at position 1.
  auto fresh = candidates({"A", "C"});
  // C keeps canonical index 2 although it now stands at position 1. B had index 1, so the next
  // higher index is C's and the sweep starts at position 1, the reconnect_start in the log.
  fresh[1] = candidate("C", 2);
  pinAnswers = {pinnedCandidates{candidates({"A", "B", "C"}), 3}, pinnedCandidates{fresh, 2}};
  stopAtWait(3);
  runPhase(received({"A", "B", "C"}, 3));
  std::vector<std::string> want = {"up: " + label("B"), changed, "up: " + label("C"), stopping,
                                   "down"};
  EXPECT_EQ(statuses, want) << dump();
  std::vector<std::string> order = {"guard invalidate physical-lease-change",
                                    "status " + changed,
                                    "guard secure DNS",
                                    "teardown B",
                                    "guard reconcile B",
                                    "guard lookup",
                                    "pin",
                                    "bring-up C"};
  // Starting at the first wait skips the events of the first connection, which could otherwise
  // match entries such as "pin".
  size_t at = indexOf("wait");
  for (const auto& e : order) {
    // Each search begins where the previous entry was found, so other events may lie in between
    // but a swapped pair fails.
    auto it = std::find(events.begin() + long(at), events.end(), e);
    ASSERT_NE(it, events.end()) << "missing or out of order: " << e << "\n" << dump();
    at = size_t(it - events.begin());
  }
  // All of it in the second tick: no wait between the change and C.
  EXPECT_EQ(std::count(events.begin(), events.begin() + long(at), std::string("wait")), 2);
  EXPECT_TRUE(
      logged("VPN endpoints refreshed after physical lease change; candidates=2 "
             "reconnect_start=1"));
}

TEST_F(Tick, LostPolicyIntegrityIsTerminal) {
  struct row {
    const char* name;
    bool inReconcile;
  };
  for (const row& r : {row{"observation", false}, row{"reconcile", true}}) {
    SCOPED_TRACE(r.name);
    events.clear();
    statuses.clear();
    mutexHeld = true;
    waits = 0;
    needGuard = true;
    // emplace builds a new guard for each row, so no scripted answers carry over.
    guard.emplace();
    // %w keeps the sentinel in the error chain, so it can be recognised behind the "tun gone"
    // text.
    auto lost = base::errorf("tun gone: %w", errScopedTransitionPolicyIntegrity);
    physicalLeaseObservation seen;
    if (r.inReconcile) {
      // Here the observation itself succeeds and the error waits in reconcile, which is why this
      // row also expects the "changed" status first.
      seen.state = physicalLeaseState::exposed;
      guard->reconcileErrs = {lost};
    } else {
      seen.err = lost;
    }
    guard->observations = {seen};
    runPhase(received({"A"}));
    std::vector<std::string> want = {"up: " + label("A")};
    if (r.inReconcile) want.push_back(changed);
    want.insert(want.end(),
                {integrity, stopping,
                 "down-error: tun gone: scoped transition policy TUN integrity failed"});
    EXPECT_EQ(statuses, want) << dump();
    EXPECT_EQ(count("teardown A"), 1);
    // A single pin means that no endpoint refresh, and so no reconnect, was tried after the loss.
    EXPECT_EQ(count("pin"), 1);
    EXPECT_EQ(waits, 1);
  }
}

TEST_F(Tick, WithoutAGuardAFailedRefreshSweepsTheOldListFromTheNextCandidate) {
  nodes["A"].readyAfter.reset();
  staleTicks["B"] = {true};
  // B wins the first sweep at position 1. The refresh after it goes stale fails, so the old three
  // candidates stay and the next sweep starts at position 2, with C.
  pinAnswers = {pinnedCandidates{candidates({"A", "B", "C"}), 3},
                base::newError("resolver unreachable")};
  stopAtWait(2);
  runPhase(received({"A", "B", "C"}, 3));
  EXPECT_EQ(broughtUp(), (std::vector<std::string>{"A", "B", "C"})) << dump();
  std::vector<std::string> want = {"up: " + label("B"), "reconnecting: " + label("B"),
                                   "up: " + label("C"), stopping, "down"};
  EXPECT_EQ(statuses, want) << dump();
  EXPECT_TRUE(
      logged("VPN endpoint refresh failed before reconnect; retaining previous pinned "
             "candidates; error=resolver unreachable"));
  EXPECT_TRUE(logged("connection sweep started; candidates=3 start_index=2"));
}

TEST_F(Tick, ScopedKillSwitchWithoutAGuardHoldsTheStaleHandle) {
  nodes["A"].scopedKillSwitch = true;
  // Two stale answers give two holding statuses, and the healthy third gives "up" again. With a
  // single bring-up in the whole run, that recovery must be on the same handle.
  staleTicks["A"] = {true, true, false};
  stopAtWait(4);
  runPhase(received({"A"}));
  const std::string holding =
      "degraded: VPN-транспорт недоступен; Kill Switch блокирует только защищённый путь";
  std::vector<std::string> want = {"up: " + label("A"), holding,  holding,
                                   "up: " + label("A"), stopping, "down"};
  EXPECT_EQ(statuses, want) << dump();
  EXPECT_EQ(count("bring-up A"), 1);
  EXPECT_EQ(count("teardown A"), 1);  // at the exit only
  EXPECT_TRUE(logged("reason=scoped_kill_switch_prevents_policy_gap"));
}

}  // namespace
}  // namespace looptest

namespace looptest {
namespace {

TEST(HealthSchedule, OverrideOnlyShortens) {
  using namespace std::chrono_literals;
  struct row {
    const char* text;
    std::chrono::nanoseconds tick, poll, limit, age, first, last;
  };
  // The text is a comma-separated list of milliseconds: tick, poll, limit, handshake age, then the
  // four active intervals. An empty field keeps its default, so "300,,,900" sets only the first
  // and last interval. In the third row 9000 and 6000 are longer than the defaults of 2s and 5s
  // and are ignored.
  const row rows[] = {
      {"", 2s, 1s, 10s, 180s, 5s, 60s},
      {"500,100,3000,4000,300,,,900", 500ms, 100ms, 3s, 4s, 300ms, 900ms},
      // Longer, zero, negative or malformed values keep the built-in ones.
      {"9000,0,-5,abc,6000", 2s, 1s, 10s, 180s, 5s, 60s},
      {" 250 ", 250ms, 1s, 10s, 180s, 5s, 60s},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    auto s = workerHealthScheduleFrom(r.text);
    EXPECT_EQ(s.tick, r.tick);
    EXPECT_EQ(s.readinessPoll, r.poll);
    EXPECT_EQ(s.readinessLimit, r.limit);
    EXPECT_EQ(s.health.handshakeAgeLimit, r.age);
    EXPECT_EQ(s.health.activeIntervals[0], r.first);
    EXPECT_EQ(s.health.activeIntervals[3], r.last);
  }
}

}  // namespace
}  // namespace looptest
