// A worker connection phase against fakes: nodes that come up (or not) after
// a given time, a guard whose answers a test scripts, a pinning that numbers
// the candidates, and one clock that every wait and sleep advances. Nothing
// here sleeps; time passes only when the code under test waits.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/exit_steps.h"
#include "platform/win/processthreadsapi.h"
#include "tests/netconfig/test_env.h"
#include "vpn/client/cmd/tessaline/common/run_marker.h"
#include "vpn/client/cmd/tessaline/guard/scoped_transition_errors_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/netconfig_windows.h"
#include "vpn/client/cmd/tessaline/worker/candidate_sweep_windows.h"
#include "vpn/client/cmd/tessaline/worker/supervision_tick_windows.h"
#include "vpn/client/cmd/tessaline/worker/worker_connect_windows.h"

namespace looptest {

using namespace tessaline;
using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// How one node (by server name) behaves.
struct fakeNode {
  // Moves the clock inside the bring-up, on failure too, and counts towards readyAfter: with both
  // at 12s the node is ready at the first question after the bring-up returns.
  std::chrono::nanoseconds bringUpTime{0};
  // When set, the bring-up spends its time and then fails without making a handle, so the fake has
  // nothing to tear down.
  base::Error bringUpErr;
  // Ready this long after its bring-up began; never when absent.
  std::optional<std::chrono::nanoseconds> readyAfter = 0ns;
  // Returned by every teardown of the node; the teardown event is recorded all the same.
  base::Error teardownErr;
  bool scopedKillSwitch = false;
  std::string exitIP;
};

// The single errors answer every call alike, while each queue gives one answer per call from its
// front and falls back to a default once empty. An empty base::Error stands for success.
struct fakeGuard {
  bool active = true;
  base::Error closeErr;
  base::Error acceptsErr;
  std::deque<physicalLeaseObservation> observations;  // then "current"
  std::deque<base::Error> reconcileErrs;              // then none
  std::deque<base::Error> lookupErrs;                 // then a lookup
  base::Error secureErr;
  std::deque<base::Error> publishErrs;  // then the commit runs
};

// Holds the state of the fakes and the record of what the code under test did. The operations
// built by ops() capture this fixture and read its fields when called, so a test may change a node
// or the guard in mid-run, and the operations must not outlive the fixture.
class loopTest : public nctest::netconfigTest {
 protected:
  // The steady and the wall clock handed out by ops() both derive from this value, so they move in
  // step.
  steady::time_point now = steady::time_point{} + 1000h;
  bool marker = true;
  // Takes effect when shouldRun() is next asked at or after this moment, not at the moment itself.
  std::optional<steady::time_point> removeMarkerAt;
  std::map<std::string, fakeNode> nodes;
  // "bring-up A", "teardown A", "readiness A", "guard ...", "status ...".
  std::vector<std::string> events;
  std::vector<std::string> statuses;
  // Keyed by address without owning the handle. Entries outlive a teardown, and a new handle at a
  // reused address overwrites the old name.
  std::map<const tunnelHandle*, std::string> nameOf;
  std::map<std::string, steady::time_point> upSince;
  // Per node, the answers of the health test on successive ticks; healthy after.
  std::map<std::string, std::deque<bool>> staleTicks;
  // Wake-ups the loop's wait hands out before its plain timer ends.
  std::deque<nativeLeakMonitorEvent> monitorEvents;
  // Runs before the wait looks at its queues and before time moves, with the first wait numbered
  // 1. Setting removeMarkerAt = now here makes the next shouldRun() answer false.
  std::function<void(int tick)> onWait;
  int waits = 0;
  // Pinning: nullopt = number the candidates; else these answers first.
  std::deque<base::Result<pinnedCandidates>> pinAnswers;
  // Counts the calls, including those that a stop request turned away.
  int pins = 0;
  // Empty until a guard start or a test fills it. Several guard operations read it unchecked, so
  // it must be filled before a run reaches them.
  std::optional<fakeGuard> guard;
  bool needGuard = false;
  base::Error guardStartErr;
  bool mutexHeld = true;
  // Cleared by keepMutex; the exit step in runPhaseWith then leaves the mutex held.
  bool releaseAtExit = true;
  bool mutexKept = false;
  // The first fault reported through the callback stays, but an exception caught in runPhaseWith
  // replaces it.
  std::optional<std::string> fault;
  std::optional<steady::time_point> stoppingAt;

  std::function<void()> throwInStats;  // a fault of the tick's health step

  // Null without a guard. Otherwise the fakes use the pointer just for a null test and read the
  // guard member instead, because the object behind it is not a real scopedTransitionGuard and
  // must not be used as one.
  transitionGuardPtr guardPtr() {
    if (!guard) return nullptr;
    // A non-owning token: the fake guard lives in the fixture.
    return transitionGuardPtr(std::shared_ptr<void>(),
                              reinterpret_cast<scopedTransitionGuard*>(&*guard));
  }

  // The removal latches: once its time is reached marker stays false, even if a test turns the
  // clock back, until the test sets it to true again.
  bool shouldRun() {
    if (removeMarkerAt && now >= *removeMarkerAt) marker = false;
    return marker;
  }
  void advance(std::chrono::nanoseconds d) { now += d; }

 public:
  static workerConfig candidate(const std::string& name, int index = 0) {
    workerConfig c;
    c.ServerName = name;
    c.Transport = "amneziawg";
    c.AmneziaWGEndpoint = "203.0.113." + std::to_string(10 + index) + ":51820";
    c.canonicalCandidateIndex = index;
    return c;
  }
  static std::vector<workerConfig> candidates(const std::vector<std::string>& names) {
    std::vector<workerConfig> list;
    for (size_t i = 0; i < names.size(); ++i) list.push_back(candidate(names[i], int(i)));
    return list;
  }
  // The name under which statuses and sweep errors mention a candidate. It must match the wording
  // of the code under test, since tests compare whole strings with it.
  static std::string label(const std::string& name) { return name + " · AmneziaWG 2.0"; }

 protected:
  // Names in order of attempt, failed ones included, because the event is recorded before the
  // outcome is known.
  std::vector<std::string> broughtUp() const {
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (e.rfind("bring-up ", 0) == 0) out.push_back(e.substr(9));
    }
    return out;
  }
  // Matches whole events, so "readiness A" does not count "readiness_ok A".
  int count(const std::string& event) const {
    return int(std::count(events.begin(), events.end(), event));
  }
  // A missing event gives events.size(), which is greater than any real position; a test that
  // compares two positions should first know that both events are there.
  size_t indexOf(const std::string& event) const {
    return size_t(std::find(events.begin(), events.end(), event) - events.begin());
  }

  // Builds a fresh table on each call, but the state behind it is the fixture's, so scripts used
  // up by one run stay used up for the next. A test can replace single operations before passing
  // the table to runPhaseWith.
  workerLoopOps ops() {
    workerLoopOps o;
    o.schedule = workerHealthSchedule{};
    o.clock.now = [this] { return now; };
    o.clock.wallNow = [this] {
      return std::chrono::system_clock::time_point{} +
             std::chrono::duration_cast<std::chrono::system_clock::duration>(
                 now.time_since_epoch());
    };
    o.clock.sleep = [this](std::chrono::nanoseconds d) { advance(d); };
    o.clock.shouldRun = [this](std::string_view) { return shouldRun(); };
    o.clock.wait = [this](const guardSignalChannel& g,
                          const std::shared_ptr<base::Channel<nativeLeakMonitorEvent>>& m,
                          std::chrono::nanoseconds timer) {
      ++waits;
      events.push_back("wait");
      if (onWait) onWait(waits);
      // The queues are polled with a zero timeout, so no real time passes. A wake-up costs 1ms of
      // fake time and a quiet wait costs its full timer, which keeps the clock moving either way.
      auto woke = waitOnLoopQueues(g, m, 0ns);
      advance(woke ? 1ms : timer);
      return woke;
    };
    o.tunnel.bringUp = [this](const std::string&, const transitionGuardPtr&,
                              const workerConfig& c) -> base::Result<tunnelHandlePtr> {
      events.push_back("bring-up " + c.ServerName);
      // A name no test has set up gets a default node here, one that comes up at once and is
      // ready.
      fakeNode& n = nodes[c.ServerName];
      // Taken before the clock moves, since readyAfter counts from the start of the bring-up.
      upSince[c.ServerName] = now;
      advance(n.bringUpTime);
      if (n.bringUpErr) return n.bringUpErr;
      auto h = std::make_shared<tunnelHandle>();
      h->router.scopedKillSwitchOn = n.scopedKillSwitch;
      h->router.transitionLease = nullptr;
      nameOf[h.get()] = c.ServerName;
      return h;
    };
    o.tunnel.tearDown = [this](const tunnelHandlePtr& h) {
      // Throws for a handle that bringUp did not make, so a null or foreign handle shows up as a
      // fault.
      const std::string& name = nameOf.at(h.get());
      events.push_back("teardown " + name);
      return nodes[name].teardownErr;
    };
    o.tunnel.readinessError = [this](const tunnelHandlePtr& h) {
      const std::string& name = nameOf.at(h.get());
      events.push_back("readiness " + name);
      auto after = nodes[name].readyAfter;
      // With readyAfter at 3s, a question 2s after the bring-up began fails and one at 3s passes;
      // without a value each question fails.
      if (after && now >= upSince[name] + *after) return base::Error();
      return base::newError("no handshake yet");
    };
    o.tunnel.stats = [this](const tunnelHandlePtr&) {
      if (throwInStats) throwInStats();
      return tunnelDiagnosticTelemetry{};
    };
    o.tunnel.diagnosticTelemetry = [](const tunnelHandlePtr&) {
      return tunnelDiagnosticTelemetry{};
    };
    o.tunnel.stale = [this](const tunnelHandlePtr& h, std::chrono::system_clock::time_point) {
      // Uses up one answer per call: {false, true} reads healthy, stale, then healthy from there
      // on.
      auto& ticks = staleTicks[nameOf.at(h.get())];
      if (ticks.empty()) return false;
      bool stale = ticks.front();
      ticks.pop_front();
      return stale;
    };
    o.tunnel.logPeriodicTelemetry = [](const tunnelHandlePtr&,
                                       std::chrono::system_clock::time_point,
                                       const tunnelDiagnosticTelemetry&) {};
    o.tunnel.logTelemetryEvent = [this](const tunnelHandlePtr& h, std::string_view event,
                                        const tunnelDiagnosticTelemetry&,
                                        const tunnelDiagnosticTelemetry&, bool) {
      // Telemetry events share the list with the calls, for example "readiness_ok B", so tests can
      // check their order against teardowns and statuses.
      events.push_back(std::string(event) + " " + nameOf.at(h.get()));
    };
    o.tunnel.exitIP = [this](const tunnelHandlePtr& h, const workerConfig& c) {
      std::string ip = nodes[nameOf.at(h.get())].exitIP;
      return ip.empty() ? c.AmneziaWGEndpoint.substr(0, c.AmneziaWGEndpoint.find(':')) : ip;
    };
    o.pinning.pin = [this](const std::vector<workerConfig>& unpinned, size_t initial,
                           std::string_view,
                           const hostLookupFn&) -> base::Result<pinnedCandidates> {
      ++pins;
      events.push_back("pin");
      // Checked before the scripted answers, so a stopped pinning does not use one up.
      if (!shouldRun()) return errWorkerStopRequested;
      if (!pinAnswers.empty()) {
        auto answer = pinAnswers.front();
        pinAnswers.pop_front();
        return answer;
      }
      pinnedCandidates p{unpinned, initial};
      // Numbers by position in the list and overwrites whatever index a candidate came with.
      for (size_t i = 0; i < p.list.size(); ++i) p.list[i].canonicalCandidateIndex = int64_t(i);
      return p;
    };
    guardOps(o.guard);
    o.writeStats = [](std::string_view, int64_t, int64_t, std::string_view) {
      return base::Error();
    };
    return o;
  }

  void guardOps(transitionGuardOps& g) {
    g.needsGuard = [this](const workerConfig&) { return needGuard; };
    g.start = [this](const std::string&, const workerConfig&) -> base::Result<transitionGuardPtr> {
      events.push_back("guard start");
      if (guardStartErr) return guardStartErr;
      // A guard the test prepared beforehand keeps its script; a new one is made just when none
      // exists.
      if (!guard) guard.emplace();
      return guardPtr();
    };
    g.close = [this](const transitionGuardPtr& p) {
      events.push_back("guard close");
      // Closing null succeeds without touching the guard. Closing a real token leaves the fake in
      // place, so tests can still inspect it.
      return p ? guard->closeErr : base::Error();
    };
    g.active = [this](const transitionGuardPtr&) { return guard && guard->active; };
    g.accepts = [this](const transitionGuardPtr&, const workerConfig&) {
      return guard->acceptsErr;
    };
    g.observe = [this](const transitionGuardPtr&) {
      events.push_back("guard observe");
      if (guard->observations.empty()) return physicalLeaseObservation{};
      auto o = guard->observations.front();
      guard->observations.pop_front();
      return o;
    };
    g.invalidate = [this](const transitionGuardPtr&, std::string_view reason) {
      events.push_back("guard invalidate " + std::string(reason));
    };
    g.reconcile = [this](const transitionGuardPtr&, const workerConfig& c,
                         const physicalLeaseObservation&) {
      events.push_back("guard reconcile " + c.ServerName);
      if (guard->reconcileErrs.empty()) return base::Error();
      auto e = guard->reconcileErrs.front();
      guard->reconcileErrs.pop_front();
      return e;
    };
    g.excludedPolicyLUIDs = [](const transitionGuardPtr&) { return std::vector<interfaceLUID>{}; };
    g.securePhysicalDNS = [this](const transitionGuardPtr&, const std::vector<interfaceLUID>&) {
      events.push_back("guard secure DNS");
      return guard->secureErr;
    };
    g.leaseLookup = [this](const transitionGuardPtr&) -> base::Result<hostLookupFn> {
      events.push_back("guard lookup");
      if (!guard->lookupErrs.empty()) {
        auto e = guard->lookupErrs.front();
        guard->lookupErrs.pop_front();
        return e;
      }
      // The lookup itself succeeds but resolves each name to an empty list.
      return hostLookupFn([](const base::ContextPtr&,
                             const std::string&) -> base::Result<std::vector<std::string>> {
        return std::vector<std::string>{};
      });
    };
    g.publishAttached = [this](const transitionGuardPtr&, const closablePtr&,
                               const std::function<void()>& commit) {
      // A scripted failure returns without running commit, so nothing is published; otherwise
      // commit runs once, before this returns.
      if (!guard->publishErrs.empty()) {
        auto e = guard->publishErrs.front();
        guard->publishErrs.pop_front();
        return e;
      }
      commit();
      return base::Error();
    };
    g.changeNotifications = [](const transitionGuardPtr&) { return guardSignalChannel(); };
  }

  void publish(const std::string& s) {
    if (s == "stopping: освобождаю маршруты и сетевые компоненты") stoppingAt = now;
    statuses.push_back(s);
    events.push_back("status " + s);
  }
  workerPublishers publishers() {
    workerPublishers out;
    out.publish = [this](const std::string& s) { publish(s); };
    out.finish = [this](const std::string& s) {
      // The release is recorded ahead of the final status, and clearing mutexHeld keeps the exit
      // step from recording a second one.
      if (mutexHeld) events.push_back("mutex released");
      mutexHeld = false;
      publish(s);
    };
    out.keepMutex = [this] {
      releaseAtExit = false;
      mutexKept = true;
    };
    return out;
  }

  // The phase as the worker runs it: its exit steps behind the fault handler
  // and the mutex release, a fault caught as the worker's entry catches it.
  void runPhase(const workerConfig& received) { runPhaseWith(ops(), received); }
  void runPhaseWith(workerLoopOps o, const workerConfig& received) {
    base::ExitSteps exits;
    exits.push("fault handler", [this] {
      if (fault) publish("down-error: аварийное завершение VPN-worker: " + *fault);
      return base::Error();
    });
    exits.push("release mutex", [this] {
      if (releaseAtExit && mutexHeld) {
        mutexHeld = false;
        events.push_back("mutex released");
      }
      return base::Error();
    });
    // A fault must not skip the exit steps, so std::exception is caught here and runAll follows in
    // both cases.
    try {
      runConnectionPhase(std::move(o), publishers(),
                         workerConnectionPaths{"run", "marker", "stats"}, received, exits,
                         [this](const std::string& f) {
                           if (!fault) fault = f;
                         });
    } catch (const std::exception& e) {
      fault = e.what();
    }
    (void)exits.runAll();
  }

  // A received configuration whose alternates are the other names.
  static workerConfig received(const std::vector<std::string>& names, int64_t initial = 0) {
    // Needs at least one name. For {"A", "B"} the configuration itself is A with index 0, and B is
    // its one alternate with index 1.
    workerConfig r = candidate(names.front(), 0);
    for (size_t i = 1; i < names.size(); ++i) r.Alternates.push_back(candidate(names[i], int(i)));
    r.InitialCandidateCount = initial;
    return r;
  }

  std::string lastStatus() const { return statuses.empty() ? "" : statuses.back(); }
  // One event per line, meant for the message of a failed check.
  std::string dump() const {
    std::string out;
    for (const auto& e : events) out += e + "\n";
    return out;
  }
};

}  // namespace looptest
