// Reconciling the lease with every Windows step scripted: the same network is
// taken back without a new policy; a new network gets a new policy that is
// proven and committed before the old one is released; an old policy whose
// removal is not proven is kept for the close; a notification storm during
// the checks is looked at again a bounded number of times.
#include "vpn/client/cmd/tessaline/guard/scoped_transition_reconcile_windows.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "tests/leak_guard/guard_fixture.h"
#include "vpn/client/cmd/tessaline/guard/scoped_transition_errors_windows.h"
#include "vpn/client/cmd/tessaline/guard/scoped_transition_resecure_windows.h"
#include "vpn/client/cmd/tessaline/guard/scoped_transition_watchers_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/netconfig_windows.h"

namespace {

using namespace tessaline;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A scripted Windows and router; records what was done, in order.
struct ScriptedWorld {
  // The script needs the guard to invalidate its lease from inside a capture and to read its
  // exclusions during a start.
  scopedTransitionGuardPtr guard;
  scopedTransitionPhysicalLease seen;  // what a capture shows
  bool exposed = false, ipv6Default = false;
  // Invalidations a capture causes, as a notification storm would.
  int stormCaptures = 0;
  // Protects steps while the operations run; the tests read steps directly, after the call under
  // test has returned.
  std::mutex mu;
  std::vector<std::string> steps;
  std::set<interfaceLUID> excludedDuringStart;
  bool releaseOld = true, releaseNew = true;
  base::Error probeErr, startErr;
  // Has to differ from policyLUID, because release picks its scripted outcome by LUID and the
  // recorded steps tell the two adapters apart by number.
  uint64_t newLUID = 77;

  void step(std::string s) {
    std::lock_guard lock(mu);
    steps.push_back(std::move(s));
  }
  // The lambdas keep this, so the world must stay alive while the operations are in use. The
  // otherDNSExposed, ipv6DefaultPresent and routerRequest operations record no step, so the
  // ordered lists in the tests say nothing about when they ran.
  scopedTransitionReconcileOps ops() {
    scopedTransitionReconcileOps o;
    o.resecure = [this](const scopedTransitionGuardPtr&,
                        const std::set<interfaceLUID>&) -> base::Result<dnsRecordList> {
      step("resecure");
      return dnsRecordList{};
    };
    o.capture = [this](const dnsRecordList&, const std::set<interfaceLUID>& excluded)
        -> base::Result<scopedTransitionLeaseCapture> {
      // The suffix shows that the new adapter was excluded from this capture. Otherwise the
      // replacement tunnel could be mistaken for the physical network.
      step(excluded.count(newLUID) ? "capture+new" : "capture");
      // The lease is invalidated before the capture returns, so its result is already overtaken
      // when the caller gets it. A count of 3 spoils three captures and leaves the fourth quiet.
      if (stormCaptures > 0) {
        --stormCaptures;
        invalidatePhysicalLease(guard, "storm");
      }
      return scopedTransitionLeaseCapture{exposed, seen};
    };
    o.otherDNSExposed = [](const std::set<interfaceLUID>&,
                           const dnsRecordList&) -> base::Result<bool> { return false; };
    o.ipv6DefaultPresent = [this]() -> base::Result<bool> { return ipv6Default; };
    o.routerRequest =
        [](const workerConfig& cfg) -> base::Result<scopedTransitionReplacementRequest> {
      scopedTransitionReplacementRequest r;
      r.policyKey = cfg.DNS == "10.8.0.1" ? "key" : "other";
      return r;
    };
    o.startRouter = [this](int, const scopedTransitionReplacementRequest&,
                           const scopedTransitionPhysicalLease&,
                           const scopedTransitionLUIDFound& found) {
      step("start");
      // Called before the start returns, with the exclusions read straight after it. The snapshot
      // therefore shows whether the guard claimed the new LUID during the start, not at some later
      // step.
      found(newLUID);
      excludedDuringStart = excludedPolicyLUIDs(*guard);
      return scopedTransitionRouterStart{gtest::newFakeRouter(), startErr ? 0 : newLUID, startErr};
    };
    o.probe = [this](const scopedTransitionPolicyExpectation& want,
                     const scopedTransitionPolicyProbe&) {
      // The LUID comes from the expectation passed in, so "probe 77" shows that the new policy was
      // tested and not the active one.
      step("probe " + std::to_string(want.luid.value()));
      return probeErr;
    };
    o.release = [this](const scopedTransitionGuardPtr&, const closablePtr&, interfaceLUID luid) {
      step("release " + std::to_string(luid.value()));
      // Old and new adapters can fail independently. A false result comes with an error, and the
      // guard then has to keep that adapter as retired.
      bool ok = luid == newLUID ? releaseNew : releaseOld;
      return releaseOutcome{ok, ok ? base::Error() : base::newError("adapter still up")};
    };
    o.flush = [this](const std::string& reason) { step("flush " + reason); };
    return o;
  }
};

workerConfig config() {
  workerConfig c;
  c.KillSwitch = true;
  c.DNS = "10.8.0.1";
  return c;
}

class Reconcile : public gtest::guardFixture {
 protected:
  // The base SetUp has to run first, because fresh reads the lease from the guard.
  void SetUp() override {
    gtest::guardFixture::SetUp();
    fresh(guard->physicalLease);
  }
  // Operations taken from the previous world point into it, so they must not be used after this
  // call. The argument must not refer to w_->seen either, since the old world is destroyed before
  // the lease is copied. A test that resets the guard calls this afterwards to pick up the new
  // one.
  ScriptedWorld& fresh(const scopedTransitionPhysicalLease& seen) {
    w_ = std::make_unique<ScriptedWorld>();
    w_->guard = guard;
    w_->seen = seen;
    return *w_;
  }
  // What the worker saw: the network a capture now shows.
  scopedTransitionPhysicalLeaseObservation observation(scopedTransitionLeaseState st) {
    // Stamped with the generation at the time of the call, so invalidate first and observe second,
    // or the observation is already out of date.
    return {w_->seen, st, generation()};
  }
  std::unique_ptr<ScriptedWorld> w_;
};

// Stale and exposed take the same path when the network is unchanged: DNS protection is renewed,
// one capture confirms the lease, and the old policy LUID stays in force without a start or
// release.
TEST_F(Reconcile, SameNetworkIsRevalidatedWithoutANewPolicy) {
  for (auto st : {scopedTransitionLeaseStale, scopedTransitionLeaseExposed}) {
    invalidatePhysicalLease(guard, "test");
    const uint64_t gen = generation();
    // Set before observation() copies the lease, so the observation and the later capture agree on
    // the servers.
    w_->seen.dns = {*base::ipAddress::parse("192.168.1.53")};  // stored afresh
    auto err = reconcilePhysicalLeaseWith(guard, config(), observation(st), w_->ops());
    ASSERT_FALSE(err) << err.message();
    EXPECT_FALSE(guard->invalidated);
    // Taking the lease back clears the invalidated flag without raising the generation.
    EXPECT_EQ(generation(), gen);
    EXPECT_TRUE(gtest::sameLease(guard->physicalLease, w_->seen));
    EXPECT_EQ(guard->luid, policyLUID);
    EXPECT_THAT(w_->steps, ElementsAre("resecure", "capture"));
    // Both passes share one world, so the first pass's steps would otherwise show up in the
    // second.
    w_->steps.clear();
  }
  EXPECT_TRUE(logged("scoped transition physical lease revalidated; generation=")) << logText();
}

// Each refusal has to leave the guard as it was: still invalidated, same generation, same policy
// LUID. The cases share one guard without a reset, so whatever one case changes would reach the
// next.
TEST_F(Reconcile, RefusalsChangeNothing) {
  invalidatePhysicalLease(guard, "test");
  struct Case {
    const char* name;
    std::function<void()> arrange;
    scopedTransitionLeaseState state;
    std::string text;
    // Null where the case checks the message text alone.
    const base::Error* identity;
  } cases[] = {
      {"candidate attached", [&] { ASSERT_TRUE(guard->relay->Attach(9).ok()); },
       scopedTransitionLeaseStale,
       "scoped transition physical lease cannot be reconciled while a candidate lease is attached",
       nullptr},
      {"lease moved during the checks",
       [&] { w_->seen.route.nextHop = *base::ipAddress::parse("192.168.1.254"); },
       scopedTransitionLeaseStale,
       "physical lease changed while DNS protection was being refreshed",
       &errScopedTransitionPhysicalNetworkChanged},
      {"DNS exposed during the checks", [&] { w_->exposed = true; }, scopedTransitionLeaseStale,
       "physical lease changed while DNS protection was being refreshed",
       &errScopedTransitionPhysicalNetworkChanged},
      {"IPv6 default appeared", [&] { w_->ipv6Default = true; }, scopedTransitionLeaseStale,
       "IPv6 default route appeared while leak protection was being refreshed",
       &errScopedTransitionPhysicalNetworkChanged},
      {"another traffic policy", [&] { w_->seen.dns.clear(); }, scopedTransitionLeaseChanged,
       "replacement routing/DNS policy differs from the active transition guard", nullptr},
  };
  for (auto& c : cases) {
    fresh(guard->physicalLease);
    invalidatePhysicalLease(guard, "test");
    // The worker saw the held network; the checks then see another.
    const scopedTransitionPhysicalLeaseObservation seen = observation(c.state);
    // Runs after the observation was taken, so a changed gateway or exposure reaches the checks
    // but not what the worker reported.
    c.arrange();
    // Read after the arrangement, so a difference later on can come from the reconciliation alone.
    const uint64_t gen = generation();
    workerConfig cfg = config();
    if (c.state == scopedTransitionLeaseChanged) cfg.DNS = "10.9.0.1";
    auto err = reconcilePhysicalLeaseWith(guard, cfg, seen, w_->ops());
    EXPECT_THAT(err.message(), HasSubstr(c.text)) << c.name;
    if (c.identity) {
      EXPECT_TRUE(base::is(err, *c.identity)) << c.name;
    }
    EXPECT_TRUE(guard->invalidated) << c.name;
    EXPECT_EQ(generation(), gen) << c.name;
    EXPECT_EQ(guard->luid, policyLUID) << c.name;
    // Detaches the candidate of the first case; left attached, it would make the later cases fail
    // for that reason instead of their own.
    guard->relay->Revoke();
  }
}

// The new policy is started, probed and confirmed by a capture before the old one is released, so
// the two overlap and there is no moment without a policy. The flush comes last, once the old
// adapter is gone.
TEST_F(Reconcile, NewNetworkGetsANewPolicyBeforeTheOldGoes) {
  invalidatePhysicalLease(guard, "test");
  const uint64_t gen = generation();
  w_->seen = movedLease();
  auto err = reconcilePhysicalLeaseWith(guard, config(), observation(scopedTransitionLeaseChanged),
                                        w_->ops());
  ASSERT_FALSE(err) << err.message();
  EXPECT_THAT(w_->steps, ElementsAre("resecure", "start", "probe 77", "capture+new",
                                     "release " + std::to_string(policyLUID),
                                     "flush scoped-transition-physical-lease-replaced"));
  // The adapter was the guard's own as soon as its LUID was known.
  EXPECT_TRUE(w_->excludedDuringStart.count(77));
  EXPECT_EQ(guard->luid, 77u);
  // The expectation moves together with the LUID; left behind, later checks would look for the old
  // policy.
  EXPECT_EQ(guard->policyExpected.luid, 77u);
  EXPECT_TRUE(gtest::sameLease(guard->physicalLease, movedLease()));
  EXPECT_FALSE(guard->invalidated);
  EXPECT_EQ(generation(), gen);
  EXPECT_TRUE(guard->retired.empty());
  // The old LUID leaves the exclusions because its release was proven. An adapter still in retired
  // would be listed here too.
  EXPECT_EQ(excludedPolicyLUIDs(*guard), (std::set<interfaceLUID>{interfaceLUID(77)}));
  EXPECT_TRUE(logged("policy_luid=77")) << logText();
  EXPECT_TRUE(logged("behavior=overlap_fail_closed")) << logText();
}

// In the first case the new policy is already committed, so LUID 77 stays active and the old one
// is retired. In the other two the probe fails, the old policy stays active, and the new adapter
// is retired if its release is not proven. An unproven release adds errTunnelCleanupIncomplete,
// and the lease stays invalidated in each case.
TEST_F(Reconcile, UnprovenReleasesAreKeptForTheClose) {
  struct Case {
    const char* name;
    bool releaseOld, releaseNew;
    base::Error probeErr;
    uint64_t wantLUID;
    std::vector<uint64_t> wantRetired;
    bool incomplete;
  } cases[] = {
      {"old not proven gone", false, true, {}, 77, {policyLUID}, true},
      {"new fails its probe, released",
       true,
       true,
       base::newError("probe: not the winner"),
       policyLUID,
       {},
       false},
      {"new fails its probe, not proven gone",
       true,
       false,
       base::newError("probe: not the winner"),
       policyLUID,
       {77},
       true},
  };
  for (auto& c : cases) {
    // Has to come before fresh, which copies the guard pointer into the new world.
    resetGuard();
    ScriptedWorld& w = fresh(movedLease());
    w.releaseOld = c.releaseOld;
    w.releaseNew = c.releaseNew;
    w.probeErr = c.probeErr;
    invalidatePhysicalLease(guard, "test");
    auto err = reconcilePhysicalLeaseWith(guard, config(),
                                          observation(scopedTransitionLeaseChanged), w_->ops());
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(base::is(err, errTunnelCleanupIncomplete), c.incomplete)
        << c.name << ": " << err.message();
    // The probe error has to survive even when a cleanup error is joined to it; the first case has
    // none.
    if (c.probeErr) {
      EXPECT_TRUE(base::is(err, c.probeErr)) << c.name;
    }
    EXPECT_EQ(guard->luid, c.wantLUID) << c.name;
    std::vector<uint64_t> retired;
    for (const auto& p : guard->retired) retired.push_back(p.luid.value());
    EXPECT_EQ(retired, c.wantRetired) << c.name;
    EXPECT_TRUE(guard->invalidated) << c.name;
    // Exactly the adapters the guard still owns stay out of the physical side.
    std::set<interfaceLUID> own(retired.begin(), retired.end());
    own.insert(interfaceLUID(c.wantLUID));
    EXPECT_EQ(excludedPolicyLUIDs(*guard), own) << c.name;
  }
}

// Invalidations that land between the generation note and the commit: a
// few are looked at again; one that never stops fails the reconciliation.
TEST_F(Reconcile, NotificationStormIsRecheckedABoundedNumberOfTimes) {
  struct Case {
    const char* name;
    scopedTransitionLeaseState state;
    int storm;
    bool ok;
  } cases[] = {
      {"same network, one", scopedTransitionLeaseStale, 1, true},
      {"same network, three", scopedTransitionLeaseStale, scopedTransitionGenerationRechecks, true},
      {"same network, endless", scopedTransitionLeaseStale, 1000, false},
      {"new network, three", scopedTransitionLeaseChanged, scopedTransitionGenerationRechecks,
       true},
      {"new network, endless", scopedTransitionLeaseChanged, 1000, false},
  };
  for (auto& c : cases) {
    resetGuard();
    ScriptedWorld& w =
        fresh(c.state == scopedTransitionLeaseChanged ? movedLease() : guard->physicalLease);
    w.stormCaptures = c.storm;
    invalidatePhysicalLease(guard, "test");
    auto err = reconcilePhysicalLeaseWith(guard, config(), observation(c.state), w_->ops());
    if (c.ok) {
      EXPECT_FALSE(err) << c.name << ": " << err.message();
      EXPECT_FALSE(guard->invalidated) << c.name;
      continue;
    }
    EXPECT_TRUE(base::is(err, errScopedTransitionPhysicalNetworkChanged)) << c.name;
    EXPECT_THAT(err.message(), HasSubstr(c.state == scopedTransitionLeaseChanged
                                             ? "invalidated during policy replacement"
                                             : "invalidated while leak protection was being "
                                               "refreshed"))
        << c.name;
    EXPECT_TRUE(guard->invalidated) << c.name;
    EXPECT_EQ(guard->luid, policyLUID) << c.name;
    // 1 + the re-checks, no more.
    int captures = 0;
    // Matches the start of the text, so "capture" and "capture+new" both count; the comparison
    // adds one or zero.
    for (const auto& s : w_->steps) captures += s.rfind("capture", 0) == 0;
    EXPECT_EQ(captures, 1 + scopedTransitionGenerationRechecks) << c.name;
    if (c.state == scopedTransitionLeaseChanged) {
      // Giving up ends with the release of the new adapter; the old policy is neither released nor
      // followed by a flush.
      EXPECT_EQ(w_->steps.back(), "release 77") << c.name;
    }
  }
}

// A look that a reconciliation's commit overtakes (the commit raises no
// generation) is judged by the lease in force when it ends, not by the one
// it started with.
TEST_F(Reconcile, ALookOvertakenByACommitIsJudgedByTheNewLease) {
  // The leases are copied into the table before the loop resets the guard, so the second row keeps
  // the old network after the commit.
  struct Case {
    const char* name;
    scopedTransitionPhysicalLease shown;
    scopedTransitionLeaseState want;
  } cases[] = {
      {"shows the committed network", movedLease(), scopedTransitionLeaseCurrent},
      {"shows the old network", guard->physicalLease, scopedTransitionLeaseChanged},
  };
  for (const auto& c : cases) {
    resetGuard();
    // Starts from the defaults and replaces the three reads this look is scripted with.
    scopedTransitionWatchOps ops = defaultScopedTransitionWatchOps();
    ops.capture =
        [&](const dnsRecordList&,
            const std::set<interfaceLUID>&) -> base::Result<scopedTransitionLeaseCapture> {
      // The lease is swapped under the guard's lock, as shared state, while the generation is left
      // alone. The state therefore has to come from comparing leases, not from a moved generation.
      std::lock_guard lock(guard->mu);
      guard->physicalLease = movedLease();
      return scopedTransitionLeaseCapture{false, c.shown};
    };
    ops.otherDNSExposed = [](const std::set<interfaceLUID>&,
                             const dnsRecordList&) -> base::Result<bool> { return false; };
    ops.ipv6Defaults = []() -> base::Result<ipv6RouteList> { return ipv6RouteList{}; };
    setScopedTransitionWatchOps(guard, ops);
    auto seen = observePhysicalLease(guard);
    ASSERT_TRUE(seen) << c.name << ": " << seen.error().message();
    EXPECT_EQ(seen->state, c.want) << c.name;
  }
}

}  // namespace
