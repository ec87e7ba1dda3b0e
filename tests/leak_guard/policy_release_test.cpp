// Policy release against a scripted host and a fake clock: a release counts
// only when the host shows the adapter without IPv4 state, router closes are
// bounded to two per policy, and the guard keeps close states across
// releases.
#include <deque>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/netconfig/test_env.h"
#include "vpn/client/cmd/tessaline/guard/scoped_transition_guard_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/netconfig_windows.h"

namespace {

using namespace tessaline;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Interface number most release tests pass in. It reappears in the expected messages as "policy
// interface 42" and "interface_luid=42", so changing it here means changing those strings too.
constexpr uint64_t kLUID = 42;

// One adapter as the host shows it, and what the clean-up steps do to it.
struct scriptedHost {
  // The starting state blocks a release on every count: present, up, one route and one address.
  // Tests then change it through the ops below, through a router close, or by assigning {} to
  // stand for an adapter that is gone.
  scopedTransitionPolicyRemovalObservation seen{true, true, 1, 1};
  base::Error observeErr;
  bool deconfigureClears = true;  // false: a route stays behind
  // False by default, so a disable is recorded but the adapter stays up and the release remains
  // unverified.
  bool disableTakesDown = false;
  // This default is the name the release code accepts as its own adapter. A test that sets another
  // name expects no disable, and an empty one makes the alias lookup fail.
  std::string alias = "KorvestaneApps";
  bool deferCloses = false;  // router closes wait for runPending

  int observed = 0, deconfigured = 0, sleeps = 0;
  std::vector<std::string> disabled;
  std::deque<std::function<void()>> pending;
  // Moves only when the sleep op is called, so time bounds are met exactly and no test waits in
  // real time.
  std::chrono::steady_clock::time_point clock{};

  // Runs the closes held back by deferCloses, which stands for a slow close ending at a moment the
  // test picks. A task is moved out and popped before it runs, so one that queues another leaves
  // the queue consistent, and the loop runs the newcomer in the same call.
  void runPending() {
    while (!pending.empty()) {
      auto task = std::move(pending.front());
      pending.pop_front();
      task();
    }
  }

  // Builds a new table on each call, but every table captures this host, so they all share its
  // counters, clock and state. The host must therefore stay in place and outlive the last call
  // through them.
  std::shared_ptr<const scopedTransitionReleaseOps> ops() {
    scopedTransitionReleaseOps o;
    o.observe = [this](interfaceLUID) -> base::Result<scopedTransitionPolicyRemovalObservation> {
      // Counted before the error is returned, so a failed look counts as a poll as well.
      ++observed;
      if (observeErr) return observeErr;
      return seen;
    };
    // Reports success even when a route stays behind. A release that trusted this return value
    // instead of the next look at the host would pass wrongly, and the "down with one route left"
    // row would catch it.
    o.deconfigure = [this](interfaceLUID) {
      ++deconfigured;
      seen.ipv4Addresses = 0;
      seen.ipv4Routes = deconfigureClears ? 0 : 1;
      return base::Error();
    };
    // Succeeds whether or not the adapter goes down, so here too the proof has to come from
    // observe.
    o.disable = [this](const base::ContextPtr&, const std::string& name) {
      disabled.push_back(name);
      if (disableTakesDown) seen.interfaceUp = false;
      return base::Error();
    };
    o.alias = [this](interfaceLUID) -> base::Result<std::string> {
      if (alias.empty()) return base::winError(win::ERROR_FILE_NOT_FOUND);
      return alias;
    };
    // Run inline, a close has finished by the time spawn returns. Deferred, it sits in the queue
    // and looks to the release like a close still running.
    o.spawn = [this](std::function<void()> task) {
      if (deferCloses)
        pending.push_back(std::move(task));
      else
        task();
    };
    o.now = [this] { return clock; };
    // Advancing the fake clock is what ends a bounded wait: a 1 s limit is used up after twenty
    // sleeps of 50 ms.
    o.sleep = [this](std::chrono::nanoseconds d) {
      ++sleeps;
      clock += d;
    };
    return std::make_shared<const scopedTransitionReleaseOps>(std::move(o));
  }
};

// A router whose Close answers from a script; closing may remove the adapter.
struct fakeRouter : closable {
  // Needed only together with closeRemovesAdapter; a router without a host just counts and
  // answers.
  scriptedHost* host = nullptr;
  std::vector<base::Error> answers;  // the last one repeats
  bool closeRemovesAdapter = false;
  int closes = 0;

  base::Error Close() override {
    ++closes;
    // Happens before the answer is picked, so even a close scripted to fail can take the adapter
    // away.
    if (closeRemovesAdapter && host) host->seen = {};
    // An empty script means every close succeeds. The check must come first, since size() - 1 on
    // an empty vector would wrap round and the index would run past the end.
    if (answers.empty()) return {};
    // With one answer, the second close gives min(1, 0) = 0 and so repeats it.
    return answers[std::min<size_t>(static_cast<size_t>(closes - 1), answers.size() - 1)];
  }
};

class PolicyRelease : public nctest::netconfigTest {};

// Runs one release per row and compares the verdict with what the host shows at the end. Being up
// is enough to refuse it, even with no routes or addresses, and so is one leftover route on an
// adapter that is down.
TEST_F(PolicyRelease, CountsOnlyWhenTheHostShowsNoIPv4State) {
  struct row {
    const char* name;
    std::function<void(scriptedHost&, fakeRouter&)> setup;
    bool released;
    const char* detail;  // of the last poll, for an unverified release
  };
  const std::vector<row> rows = {
      {"router close removes the adapter",
       [](scriptedHost&, fakeRouter& r) { r.closeRemovesAdapter = true; }, true, ""},
      {"managed adapter disabled, down without routes",
       [](scriptedHost& h, fakeRouter&) { h.disableTakesDown = true; }, true, ""},
      {"up with nothing on it", [](scriptedHost&, fakeRouter&) {}, false,
       "policy interface 42 still owns IPv4 routing state (present=true up=true routes=0 "
       "addresses=0)"},
      {"down with one route left",
       [](scriptedHost& h, fakeRouter&) {
         // Taking the adapter down is not enough here: the route that deconfigure leaves keeps the
         // release unverified.
         h.disableTakesDown = true;
         h.deconfigureClears = false;
       },
       false,
       "policy interface 42 still owns IPv4 routing state (present=true up=false routes=1 "
       "addresses=0)"},
      {"an adapter that is not ours is never disabled",
       [](scriptedHost& h, fakeRouter&) {
         h.alias = "Ethernet";
         // Set so that a wrong disable would show: it would take the adapter down and turn this
         // row into a release, while the row expects up=true to the end.
         h.disableTakesDown = true;
       },
       false, "(present=true up=true routes=0 addresses=0)"},
      {"the host cannot be read",
       [](scriptedHost& h, fakeRouter&) { h.observeErr = base::newError("table gone"); }, false,
       "table gone"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    scriptedHost host;
    auto router = std::make_shared<fakeRouter>();
    // Linked before setup runs, because the first row has the close clear this host's state.
    router->host = &host;
    r.setup(host, *router);
    // No close state is handed in, so no attempts carry over from one row to the next.
    releaseOutcome out =
        releaseScopedTransitionPolicyWithStateUsing(host.ops(), router, kLUID, nullptr, 1s);
    EXPECT_EQ(out.released, r.released) << out.err.message();
    EXPECT_EQ(router->closes, 1) << "one successful close is enough";
    if (r.released) {
      EXPECT_FALSE(out.err) << out.err.message();
      // Router close, deconfigure and disable must all have run before the first look, or a sleep
      // would be counted.
      EXPECT_EQ(host.sleeps, 0) << "proven at the first poll";
      continue;
    }
    ASSERT_TRUE(out.err);
    // Callers can tell this failure by its sentinel, whatever detail the message carries.
    EXPECT_TRUE(base::is(out.err, errTunnelCleanupIncomplete));
    EXPECT_THAT(out.err.message(), HasSubstr("scoped policy routing state remained after bounded "
                                             "cleanup retries"));
    EXPECT_THAT(out.err.message(), HasSubstr(r.detail));
    // 1 s in 50 ms steps: 21 looks, one clean-up pass before each but the last.
    EXPECT_EQ(host.observed, 21);
    EXPECT_EQ(host.sleeps, 20);
    // Where the host cannot be read, the test fixes the number of looks and sleeps but leaves the
    // number of clean-up passes open.
    if (!host.observeErr) {
      EXPECT_EQ(host.deconfigured, 21);
    }
  }
}

// Covers the wait on its own, with a retry that counts its calls and repairs nothing, so the
// outcome depends on the arguments and the limit.
TEST_F(PolicyRelease, WaitArgumentsAndLimits) {
  scriptedHost host;
  auto ops = host.ops();
  int retries = 0;
  auto retry = [&](const closablePtr&, interfaceLUID) {
    ++retries;
    return base::Error();
  };

  // Nothing to look at is released at once.
  releaseOutcome empty = waitScopedTransitionPoliciesReleasedUsing(*ops, {}, 1s, retry);
  EXPECT_TRUE(empty.released);
  EXPECT_EQ(retries, 0);

  // Neither router nor LUID: nothing to prove.
  EXPECT_TRUE(waitScopedTransitionPoliciesReleasedUsing(*ops, {{nullptr, 0}}, 1s, retry).released);

  struct limitRow {
    std::chrono::nanoseconds limit;
    int polls;
  };
  // The looks are the whole 50 ms steps that fit in the limit, at least one, plus one: 120 ms
  // holds two steps and gives 3 looks, 1 s holds twenty and gives 21. Zero and negative limits are
  // raised to one step and give 2, so even they get a second look.
  for (auto [limit, polls] : {limitRow{0ns, 2}, limitRow{-5s, 2}, limitRow{50ms, 2},
                              limitRow{120ms, 3}, limitRow{1s, 21}}) {
    SCOPED_TRACE(base::durationString(limit));
    // A fresh host per row keeps the observed count from adding up across limits.
    scriptedHost up;  // stays up for good
    auto upOps = up.ops();
    releaseOutcome out =
        waitScopedTransitionPoliciesReleasedUsing(*upOps, {{nullptr, kLUID}}, limit, retry);
    EXPECT_FALSE(out.released);
    EXPECT_EQ(up.observed, polls);
  }

  // A router without a LUID can never be proven gone.
  auto router = std::make_shared<fakeRouter>();
  // The host can be asked only by LUID, so a router with LUID 0 ends in an error that says so
  // rather than in a release.
  releaseOutcome noLUID =
      waitScopedTransitionPoliciesReleasedUsing(*ops, {{router, 0}}, 100ms, retry);
  EXPECT_FALSE(noLUID.released);
  EXPECT_TRUE(base::is(noLUID.err, errTunnelCleanupIncomplete));
  EXPECT_THAT(noLUID.err.message(), HasSubstr("policy router has no interface LUID to verify"));

  // With nulls passed where the wait needs its means of checking, it refuses with a fixed error;
  // it does not take the missing check as proof.
  releaseOutcome incomplete = waitScopedTransitionPoliciesReleasedWith(
      {{router, kLUID}}, 3, nullptr, nullptr, nullptr, retry);
  EXPECT_FALSE(incomplete.released);
  EXPECT_EQ(incomplete.err.message(), "scoped policy removal verification is incomplete");
}

TEST_F(PolicyRelease, RouterCloseIsTriedAtMostTwicePerPolicy) {
  scriptedHost host;  // the adapter stays up: every release is unverified
  auto router = std::make_shared<fakeRouter>();
  // A single answer repeats, so every close of this router fails.
  router->answers = {base::newError("engine stuck")};
  auto g = std::make_shared<scopedTransitionGuard>();
  g->active = true;
  g->releaseOps = host.ops();

  // All three releases share the close state the guard keeps for this router and LUID. The first
  // one already uses up both attempts, which is why every round reports attempts=2, and the later
  // two add no close.
  for (int i = 0; i < 3; ++i) {
    releaseOutcome out = releaseScopedTransitionPolicyWith(g.get(), router, kLUID, 200ms,
                                                           releaseScopedTransitionPolicyWithState);
    ASSERT_FALSE(out.released);
    EXPECT_TRUE(base::is(out.err, errTunnelCleanupIncomplete));
    EXPECT_THAT(out.err.message(),
                HasSubstr("scoped transition router close failed; interface_luid=42 attempts=2: "
                          "engine stuck"));
  }
  EXPECT_EQ(router->closes, 2);
  // Looks up the state the releases used, as its count of 2 shows, and does not start a new one.
  auto state = policyCloseState(g.get(), router, kLUID);
  EXPECT_EQ(state->routerCloseAttempts, 2);
  EXPECT_EQ(g->policyClosers.size(), 1u) << "an unverified release keeps its close state";

  // Once the host shows the adapter gone, the release stands despite the
  // router, and the close state is forgotten.
  host.seen = {};
  // The router's last close still counts as failed, but the verdict goes by the host. No third
  // close is tried, and the leftover router object is only logged.
  releaseOutcome done = releaseScopedTransitionPolicyWith(g.get(), router, kLUID, 200ms,
                                                          releaseScopedTransitionPolicyWithState);
  EXPECT_TRUE(done.released) << done.err.message();
  EXPECT_EQ(router->closes, 2);
  EXPECT_TRUE(g->policyClosers.empty());
  EXPECT_TRUE(
      logged("partial scoped router object remained after verified network release; "
             "interface_luid=42"));
}

// Follows the error text across two releases that share one close state: the second attempt has no
// result yet, so the report must carry the reason of the first.
TEST_F(PolicyRelease, ARetryStillRunningKeepsWhyTheAttemptBeforeFailed) {
  scriptedHost host;  // the adapter stays up: every release is unverified
  host.deferCloses = true;
  auto router = std::make_shared<fakeRouter>();
  router->answers = {base::newError("engine stuck")};
  // Passed to both releases below. A separate state for each would start again at attempt 1 and
  // lose the earlier failure.
  auto state = newScopedTransitionPolicyCloseStateWith(host.ops(), router, kLUID);

  releaseOutcome running =
      releaseScopedTransitionPolicyWithStateUsing(host.ops(), router, kLUID, state, 100ms);
  EXPECT_FALSE(running.released);
  host.runPending();  // the first attempt fails after its release gave up

  // The next release collects that failure and starts the second attempt,
  // which a loaded machine has not run by the end of the bound.
  releaseOutcome retried =
      releaseScopedTransitionPolicyWithStateUsing(host.ops(), router, kLUID, state, 100ms);
  EXPECT_FALSE(retried.released);
  EXPECT_TRUE(base::is(retried.err, errTunnelCleanupIncomplete));
  // "attempt=2" is the close still queued, while "engine stuck" after the colon comes from attempt
  // 1.
  EXPECT_THAT(retried.err.message(),
              HasSubstr("scoped transition router close is still running after bounded teardown; "
                        "interface_luid=42 attempt=2: engine stuck"));
  EXPECT_EQ(host.pending.size(), 1u);
  host.runPending();
  EXPECT_EQ(router->closes, 2);
}

// Tracks one close state through not started, running and succeeded, then checks which adapter a
// clean-up pass disables when its time is spent or its name is unknown.
TEST_F(PolicyRelease, RunningCloseIsCollectedNeverAwaited) {
  scriptedHost host;
  host.deferCloses = true;
  auto router = std::make_shared<fakeRouter>();
  auto state = newScopedTransitionPolicyCloseStateWith(host.ops(), router, kLUID);
  // The name is read from the host when the state is built, so a later alias change does not reach
  // this state.
  EXPECT_EQ(state->managedInterfaceName, "KorvestaneApps");

  EXPECT_EQ(state->terminalRouterCloseError().message(),
            "scoped transition router close was not started; interface_luid=42");
  releaseOutcome out =
      releaseScopedTransitionPolicyWithStateUsing(host.ops(), router, kLUID, state, 100ms);
  EXPECT_FALSE(out.released);
  EXPECT_THAT(out.err.message(),
              HasSubstr("scoped transition router close is still running after bounded teardown; "
                        "interface_luid=42 attempt=1"));
  EXPECT_EQ(host.pending.size(), 1u) << "one attempt while the first runs";

  host.runPending();
  // No release runs between the close ending and this call, so the state itself must pick up the
  // result.
  EXPECT_FALSE(state->terminalRouterCloseError());
  EXPECT_TRUE(state->routerCloseSucceeded);
  // Closes are still deferred, so a needless second attempt would show up in the queue.
  state->startRouterCloseIfNeeded();
  EXPECT_TRUE(host.pending.empty()) << "a succeeded close is not repeated";
  EXPECT_EQ(router->closes, 1);
  EXPECT_THAT(host.disabled, ::testing::Each(std::string("KorvestaneApps")));

  // A pass whose bound a slow deconfigure spent still disables, in time.
  host.disabled.clear();
  std::vector<bool> live;
  auto timed = host.ops();
  // The shared table is const, so the test copies it and replaces a single op; the others still
  // act on this host.
  auto o = *timed;
  o.disable = [&](const base::ContextPtr& ctx, const std::string& name) {
    // Records whether the context was still usable at the moment of the disable.
    live.push_back(!ctx->done());
    host.disabled.push_back(name);
    return base::Error();
  };
  auto late = newScopedTransitionPolicyCloseStateWith(
      std::make_shared<const scopedTransitionReleaseOps>(o), nullptr, kLUID);
  // A zero timeout leaves the pass no time from the start, as if deconfigure had used it all.
  auto [spent, cancel] = base::withTimeout(base::background(), 0ns);
  EXPECT_FALSE(late->retry(spent));
  cancel();
  EXPECT_EQ(host.disabled, std::vector<std::string>{"KorvestaneApps"});
  // One disable, with a live context: it cannot have been given the spent one, or this would read
  // false.
  EXPECT_EQ(live, std::vector<bool>{true});

  // An alias that cannot be read leaves nothing to disable.
  host.alias.clear();
  // Built after the alias is cleared, because the name is taken at construction.
  auto unnamed = newScopedTransitionPolicyCloseStateWith(host.ops(), nullptr, kLUID);
  EXPECT_TRUE(unnamed->managedInterfaceName.empty());
  host.disabled.clear();
  // A missing name is not an error for the pass; it skips the disable instead of guessing an
  // adapter.
  EXPECT_FALSE(unnamed->retry(base::background()));
  EXPECT_TRUE(host.disabled.empty());
}

// Decides whether a failed setup leaves a policy the guard must keep. An error without the
// incomplete-cleanup sentinel means the setup undid its own work; with it, only a verified release
// avoids retention.
TEST(PolicyPartialSetup, RetainedUnlessProvenOrUndone) {
  const base::Error incomplete =
      base::errorf("%w: router half started", errTunnelCleanupIncomplete);
  const base::Error undone = base::newError("adapter refused");
  auto router = std::make_shared<fakeRouter>();
  int releases = 0;
  auto releaseWith = [&releases](bool ok) -> partialPolicyReleaseFn {
    // Takes ok by value because the outer parameter is gone when this runs, and releases by
    // reference so the calls reach the test's counter.
    return [&releases, ok](const closablePtr&, interfaceLUID) {
      ++releases;
      return ok ? releaseOutcome{true, {}}
                : releaseOutcome{false, base::errorf("%w: route left", errTunnelCleanupIncomplete)};
    };
  };
  struct row {
    const char* name;
    base::Error setupErr;
    closablePtr router;
    uint64_t luid;
    partialPolicyReleaseFn release;
    bool retained;
    const char* added;  // joined to the setup error; empty: unchanged
    int releases;
  };
  // The first row has all it needs for a release and still expects none, and the last shows that a
  // LUID without a router is enough to verify one.
  const std::vector<row> rows = {
      {"own undo complete", undone, router, kLUID, releaseWith(true), false, "", 0},
      {"nothing handed back", incomplete, nullptr, 0, releaseWith(true), true,
       "partial policy ownership was not returned", 0},
      {"no way to verify", incomplete, router, kLUID, nullptr, true,
       "partial policy removal cannot be verified", 0},
      {"release unverified", incomplete, router, kLUID, releaseWith(false), true, "route left", 1},
      {"release proven", incomplete, nullptr, kLUID, releaseWith(true), false, "", 1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The rows share one counter, so it starts again at zero for each.
    releases = 0;
    retainOutcome out =
        resolveScopedTransitionPartialSetupFailure(r.setupErr, r.router, r.luid, r.release);
    EXPECT_EQ(out.retained, r.retained);
    EXPECT_EQ(releases, r.releases);
    if (std::string(r.added).empty()) {
      // Also holds after a proven release: the setup still failed, and its caller gets that error
      // with nothing added.
      EXPECT_EQ(out.err, r.setupErr) << "returned unchanged";
      continue;
    }
    // The joined error must keep the sentinel, the setup's own text and the reason for retention.
    EXPECT_TRUE(base::is(out.err, errTunnelCleanupIncomplete));
    EXPECT_THAT(out.err.message(), HasSubstr(r.setupErr.message()));
    EXPECT_THAT(out.err.message(), HasSubstr(r.added));
  }
}

// Checks the two records a guard keeps: the list of retired policies and the close state per
// router and LUID.
TEST(PolicyBookkeeping, RetainedOnlyWhileActiveAndCloseStatesPerPolicy) {
  auto g = std::make_shared<scopedTransitionGuard>();
  scriptedHost host;
  g->releaseOps = host.ops();
  auto a = std::make_shared<fakeRouter>(), b = std::make_shared<fakeRouter>();

  g->active = true;
  retainScopedTransitionPolicy(g.get(), a, 7);
  g->active = false;
  g->closing = true;
  // Neither an inactive guard nor a null one takes the policy, so the list still holds just the
  // first entry.
  retainScopedTransitionPolicy(g.get(), b, 8);
  retainScopedTransitionPolicy(nullptr, b, 8);
  ASSERT_EQ(g->retired.size(), 1u);
  EXPECT_EQ(g->retired[0], (scopedTransitionPolicy{a, 7}));

  auto first = policyCloseState(g.get(), a, 7);
  EXPECT_EQ(policyCloseState(g.get(), a, 7), first);
  EXPECT_NE(policyCloseState(g.get(), b, 7), first) << "routers compare by identity";
  // Without a guard there is no map to keep the state in, so two lookups give two different
  // states.
  EXPECT_NE(policyCloseState(nullptr, a, 7), policyCloseState(nullptr, a, 7));

  // A state that is no longer the one in the map is not forgotten in its place.
  auto stranger = newScopedTransitionPolicyCloseStateWith(host.ops(), a, 7);
  // The stranger has the same router and LUID, so the key alone would match. The call must compare
  // the state itself, or it would drop attempts another release is still counting.
  forgetReleasedPolicyCloseState(g.get(), a, 7, stranger);
  EXPECT_EQ(policyCloseState(g.get(), a, 7), first);
  forgetReleasedPolicyCloseState(g.get(), a, 7, first);
  // The test still holds first, so the new state cannot reuse its address and the pointer
  // comparison is sound.
  EXPECT_NE(policyCloseState(g.get(), a, 7), first);

  // A null verifier gives an error and no release, so a policy is not counted as gone unchecked.
  releaseOutcome nil = releaseScopedTransitionPolicyWith(g.get(), a, 7, 1s, nullptr);
  EXPECT_FALSE(nil.released);
  EXPECT_EQ(nil.err.message(), "scoped transition policy release verifier is nil");
}

}  // namespace
