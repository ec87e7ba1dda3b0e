// The native plan against scripted Windows: what prepare captures and
// records, Apply's order and its tracked IPv6 result, the Teredo promotion's
// write-ahead, and the rollback's order, reservation rule and record removal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "plan_fakes.h"
#include "tests/leak_file/leak_fixture.h"
#include "tests/leak_file/records.h"
#include "tests/leak_ipv6/fake_teredo.h"
#include "tests/leak_ipv6/ipv6_fakes.h"
#include "vpn/client/cmd/tessaline/leak/ipv6_default_capture_windows.h"
#include "vpn/client/cmd/tessaline/leak/leak_state_json.h"

namespace {

using namespace plantest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace lt = tessaline::testing;
namespace fs = std::filesystem;

// PrepareRefusals compares this text with the whole error message, so changing a single character
// of the product's wording breaks that test.
const char* kNoRoute = "не найден физический IPv4-маршрут для включения Kill Switch";
constexpr uint64_t kTunnel = 77;

// Two calls with different hops give two distinct routes on the same interface. The default hop is
// also the physical route that the fixture's prepare passes in.
defaultRoute eth(const char* hop = "192.168.1.1") {
  return defaultRoute{lt::kEthernetLUID, lt::ip(hop), 0, lt::kHomeNet};
}

class NativePlan : public lt::leakFolderTest {
 protected:
  // eth() is passed as the physical route even when world.v4 is empty, so the missing-route
  // refusal below depends on what the capture returned and not on this argument.
  base::Result<nativeLeakProtectionPlanPtr> prepare(bool v4, bool v6, bool dns) {
    return prepareNativeLeakProtectionWriteAheadWith(run(), eth(), kTunnel, v4, v6, dns,
                                                     world.ops());
  }
  // Holds the scripted captures, the failures keyed by operation name, and the log of calls.
  // Assigning a fresh fakePlanWorld also replaces the reservation, so its close count starts again
  // from zero.
  fakePlanWorld world;
};

TEST_F(NativePlan, PrepareRecordsThePlanCreateOnly) {
  world.v4 = {eth(), eth("192.168.1.254")};
  world.v6 = {lt::v6Route(lt::kEthernetLUID, "fe80::1")};
  world.dns = {lt::dnsRecord(lt::kEthernetLUID)};
  auto plan = prepare(true, true, true);
  ASSERT_TRUE(plan.ok()) << plan.error().message();
  const auto& p = **plan;
  EXPECT_TRUE(p.ownsRecord);
  EXPECT_EQ(p.dnsBarrier, world.reservation);
  EXPECT_EQ(p.dnsExcluded, std::set<interfaceLUID>{interfaceLUID(kTunnel)});
  EXPECT_THAT(world.planExcluded, ElementsAre(std::set<uint64_t>{kTunnel}));
  // The record is written last, so a failure in an earlier step leaves no file behind. The price
  // is that a failed write must close the reservation already started, which PrepareRefusals
  // checks.
  EXPECT_THAT(world.calls, ElementsAre("captureIPv4", "captureIPv6", "planDNS", "startReservation",
                                       "persist-create"));
  leakState want = nativeLeakProtectionStateAllV4(eth(), true, world.v4, world.v6, world.dns);
  // The expected state comes from a product helper, so comparing it with the file would not by
  // itself expose a wrong flag or gateway in that helper. These two checks pin those fields
  // separately.
  EXPECT_TRUE(want.ipv4Blocked && want.ipv6Blocked);
  EXPECT_EQ(want.gatewayV4.nextHop, eth().nextHop);
  EXPECT_EQ(onDisk(), want);
  // The plan keeps the writer after prepare because Apply changes the record later: when a planned
  // route turns out to be gone, and before a Teredo gate is closed.
  EXPECT_TRUE(p.persistState);
}

// Each refusal of prepare: its text, whether the reservation was started or
// is left open, and that no file appears.
TEST_F(NativePlan, PrepareRefusals) {
  struct row {
    const char* name;
    std::function<void(fakePlanWorld&, lt::leakFolderTest&)> setup;
    bool v4, v6, dns;
    const char* wantErr;
    int wantStarted, wantCloses;
    bool fileAfter;
  };
  // Shared by the table and the last check of this test, which compares error objects instead of
  // their text.
  base::Error captureErr = base::newError("capture broke");
  const row rows[] = {
      {"kill switch without a physical route", [](fakePlanWorld&, lt::leakFolderTest&) {}, true,
       true, true, kNoRoute, 0, 0, false},
      {"IPv4 capture failure",
       [&](fakePlanWorld& w, lt::leakFolderTest&) { w.captureV4Err = captureErr; }, true, true,
       true, "capture broke", 0, 0, false},
      {"IPv6 capture failure",
       [](fakePlanWorld& w, lt::leakFolderTest&) {
         // With a captured IPv4 route the kill switch has what it needs, so the error that comes
         // back is the IPv6 one and not kNoRoute.
         w.v4 = {eth()};
         w.fail["captureIPv6"] = base::newError("v6 broke");
       },
       true, true, true, "v6 broke", 0, 0, false},
      {"DNS plan failure",
       [](fakePlanWorld& w, lt::leakFolderTest&) {
         // This row passes v4 as false, so the empty IPv4 capture is no obstacle and the DNS
         // failure is reached.
         w.fail["planDNS"] = base::newError("dns broke");
       },
       false, true, true, "dns broke", 0, 0, false},
      {"reservation failure",
       [](fakePlanWorld& w, lt::leakFolderTest&) {
         w.dns = {lt::dnsRecord(lt::kEthernetLUID)};
         w.fail["startReservation"] = base::newError("port taken");
       },
       false, true, true, "reserve fail-closed DNS endpoints: port taken", 0, 0, false},
      {"record write failure closes the reservation",
       [](fakePlanWorld& w, lt::leakFolderTest&) {
         // The DNS record gives the plan something to write. With nothing captured prepare writes
         // no file, and the scripted write failure would not be met.
         w.dns = {lt::dnsRecord(lt::kEthernetLUID)};
         w.fail["persist"] = base::newError("disk full");
       },
       false, false, true, "disk full", 1, 1, false},
      {"write and close failures joined",
       [](fakePlanWorld& w, lt::leakFolderTest&) {
         w.dns = {lt::dnsRecord(lt::kEthernetLUID)};
         w.fail["persist"] = base::newError("disk full");
         // Both errors must survive: the write failure comes first, then the close failure on a
         // new line. Losing the second would hide that the port may still be held.
         w.reservation->closeErr = base::newError("close broke");
       },
       false, false, true, "disk full\nclose broke", 1, 1, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    world = fakePlanWorld{};
    fs::remove(file());
    r.setup(world, *this);
    auto plan = prepare(r.v4, r.v6, r.dns);
    ASSERT_FALSE(plan.ok());
    EXPECT_EQ(plan.error().message(), r.wantErr);
    // A failed prepare hands back no plan, so the caller has nothing through which to close the
    // reservation. Prepare has to do it, and the close count below checks that.
    EXPECT_FALSE(plan.hasValue());
    // A start that fails is not counted, so the reservation failure row expects zero starts and
    // zero closes, while both record write rows expect one of each.
    EXPECT_EQ(world.reservationsStarted, r.wantStarted);
    EXPECT_EQ(world.reservation->closes, r.wantCloses);
    EXPECT_EQ(fs::exists(file()), r.fileAfter);
  }
  // The capture's own error comes back as it is.
  world = fakePlanWorld{};
  world.captureV4Err = captureErr;
  // Comparing the error objects is stricter than the table's comparison of messages, which an
  // error rebuilt with the same text would also pass.
  EXPECT_EQ(prepare(true, false, false).error(), captureErr);
}

TEST_F(NativePlan, AnUnprocessedRecordRefusesThePlanAndClosesItsReservation) {
  world.dns = {lt::dnsRecord(lt::kEthernetLUID)};
  leakState earlier;
  // Interface 99 is not in the new plan, so the pending record clearly belongs to other work and
  // overwriting it would lose the settings it holds.
  earlier.dns = {lt::dnsRecord(99)};
  ASSERT_FALSE(persistLeakState(run(), false, earlier));
  // The raw bytes are kept, not the parsed state, so even a rewrite with equal meaning would be
  // noticed.
  const std::string bytes = content();
  auto plan = prepare(false, true, true);
  ASSERT_FALSE(plan.ok());
  EXPECT_TRUE(base::is(plan.error(), errLeakStatePending)) << plan.error().message();
  // The reservation starts before the create-only write finds the old record, so the refusal must
  // release it: exactly one close.
  EXPECT_EQ(world.reservation->closes, 1);
  EXPECT_EQ(content(), bytes);
}

// Nothing to record: no file of ours, so the rollback never removes one, but
// the reservation it holds is still closed.
TEST_F(NativePlan, NothingToRecordWritesNoFileAndRemovesNone) {
  // IPv6 and DNS are both requested but the scripted captures are empty. The reservation is
  // started all the same, because it does not depend on there being DNS records to change.
  auto plan = prepare(false, true, true);
  ASSERT_TRUE(plan.ok()) << plan.error().message();
  EXPECT_FALSE((*plan)->ownsRecord);
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ((*plan)->dnsBarrier, world.reservation);

  // Another worker's record appears meanwhile.
  leakState other;
  other.dns = {lt::dnsRecord(99)};
  ASSERT_FALSE(persistLeakState(run(), false, other));
  // Drops the calls made by prepare, so that the empty log checked below speaks for Apply alone.
  world.calls.clear();
  EXPECT_FALSE(applyNativeLeakProtectionWith(plan->get(), world.ops()));
  EXPECT_TRUE(world.calls.empty()) << "IPv6 verification ran with nothing blocked";
  EXPECT_TRUE((*plan)->rollbackGatewaysV6.empty());
  // Since ownsRecord is false, the rollback closes the reservation and lets go of it but never
  // calls clearLeakState, which would have deleted the other worker's record.
  EXPECT_FALSE(rollbackCheckedWith(plan->get(), world.ops()));
  EXPECT_EQ(world.reservation->closes, 1);
  EXPECT_EQ((*plan)->dnsBarrier, nullptr);
  EXPECT_EQ(onDisk(), other);
  EXPECT_THAT(world.calls, ::testing::Not(::testing::Contains("clearLeakState")));
}

TEST_F(NativePlan, ApplyRunsIPv4ThenIPv6ThenDNSAndStopsAtTheFirstFailure) {
  world.v4 = {eth()};
  world.v6 = {lt::v6Route(lt::kEthernetLUID, "fe80::1")};
  world.dns = {lt::dnsRecord(lt::kEthernetLUID)};
  struct row {
    const char* failing;
    // The whole call log is compared, so an unexpected undo would show as well. After a verifyIPv6
    // failure no restoreIPv6 follows: putting the routes back is left to the rollback.
    std::vector<std::string> want;
  };
  const row rows[] = {
      {"", {"applyIPv4", "acquire fe80::1", "verifyIPv6", "applyDNS", "verifyDNS"}},
      {"applyIPv4", {"applyIPv4"}},
      {"verifyIPv6", {"applyIPv4", "acquire fe80::1", "verifyIPv6"}},
      {"applyDNS", {"applyIPv4", "acquire fe80::1", "verifyIPv6", "applyDNS"}},
      {"verifyDNS", {"applyIPv4", "acquire fe80::1", "verifyIPv6", "applyDNS", "verifyDNS"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.failing);
    // Apply leaves the record of the previous row in place, and the create-only write in prepare
    // would refuse to replace it.
    fs::remove(file());
    world.fail.clear();
    auto plan = prepare(true, true, true);
    ASSERT_TRUE(plan.ok()) << plan.error().message();
    world.calls.clear();
    base::Error boom = base::newError("boom");
    // An empty name stands for the row without a failure. The failure is scripted after prepare,
    // so it can strike only inside Apply.
    if (*r.failing) world.fail[r.failing] = boom;
    base::Error err = applyNativeLeakProtectionWith(plan->get(), world.ops());
    EXPECT_EQ(world.calls, r.want);
    if (*r.failing) {
      EXPECT_EQ(err, boom) << "a step's failure comes back unchanged";
    } else {
      EXPECT_FALSE(err) << err.message();
    }
    EXPECT_TRUE(fs::exists(file())) << "Apply never undoes";
  }
  // A null plan counts as nothing to do and succeeds, so callers need no check of their own.
  EXPECT_FALSE(applyNativeLeakProtectionWith(nullptr, world.ops()));
}

// A planned route another program removed before the plan's delete is no
// longer the user's: the plan and its record forget it, so neither the
// rollback, the teardown nor a recovery creates it; with every planned route
// gone nothing at all is left to put back.
TEST_F(NativePlan, ARouteGoneBeforeItsDeleteLeavesThePlanAndItsRecord) {
  // gone lists the routes that vanish before the delete, and user what must remain. With hops .1
  // and .254 planned and .254 gone, the plan, the record and the rollback must all hold just .1.
  struct row {
    const char* name;
    std::vector<defaultRoute> gone;
    std::vector<defaultRoute> user;
  };
  const row rows[] = {
      {"one of two gone", {eth("192.168.1.254")}, {eth()}},
      {"every planned route gone", {eth(), eth("192.168.1.254")}, {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    fs::remove(file());
    world = {};
    world.v4 = {eth(), eth("192.168.1.254")};
    world.goneV4 = r.gone;
    auto plan = prepare(true, false, false);
    ASSERT_TRUE(plan.ok()) << plan.error().message();
    ASSERT_FALSE(applyNativeLeakProtectionWith(plan->get(), world.ops()));
    EXPECT_EQ((*plan)->gatewaysV4, r.user);
    auto st = onDisk();
    // The record must still exist even when every planned route is gone. Its gateway list is then
    // empty, and the file goes with the rollback.
    ASSERT_TRUE(st);
    EXPECT_EQ(leakStateIPv4Gateways(*st), r.user) << "what a recovery would put back";
    ASSERT_FALSE(rollbackCheckedWith(plan->get(), world.ops()));
    // Expects exactly one restore call whose argument is the whole remaining list. In the second
    // row that is one call with an empty list, not the absence of a call.
    EXPECT_THAT(world.restoredIPv4, ElementsAre(r.user));
  }
}

// The same for a plain IPv6 route: the barrier holds without it, and the
// undo of a later failure, the rollback and the record leave it out.
TEST_F(NativePlan, AnIPv6RouteGoneBeforeItsDeleteLeavesThePlanAndItsRecord) {
  auto r1 = lt::v6Route(lt::kEthernetLUID, "fe80::1");
  auto r2 = lt::v6Route(lt::kEthernetLUID, "fe80::2");
  auto r3 = lt::v6Route(lt::kEthernetLUID, "fe80::3");
  // The Windows not-found code is wrapped inside a message, so the plan has to look through the
  // wrapping to tell a vanished route from a refused delete.
  const base::Error goneErr =
      base::errorf("не удалось заблокировать IPv6: %w", base::winError(win::ERROR_NOT_FOUND));
  struct row {
    const char* name;
    bool thirdFails;
    ipv6RouteList wantUndo;  // seen by the undo inside Apply
  };
  const row rows[] = {
      {"the others blocked", false, {}},
      {"the third fails after it", true, {r1}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    world = fakePlanWorld{};
    // The vanishing route sits in the middle, which shows that the step goes on to the route after
    // it instead of stopping there.
    world.v6 = {r1, r2, r3};
    world.acquireFail["fe80::2"] = goneErr;
    if (r.thirdFails) world.acquireFail["fe80::3"] = base::newError("delete refused");
    fs::remove(file());
    auto plan = prepare(false, true, false);
    ASSERT_TRUE(plan.ok()) << plan.error().message();
    base::Error err = applyNativeLeakProtectionWith(plan->get(), world.ops());
    // A vanished route is not a failure: Apply succeeds in the first row and fails in the second
    // just because the third delete is refused.
    EXPECT_EQ(static_cast<bool>(err), r.thirdFails) << err.message();
    // r3 stays in the plan even when its delete fails, because it is still the user's route. r2
    // alone is dropped.
    EXPECT_EQ((*plan)->gatewaysV6, (ipv6RouteList{r1, r3}));
    if (r.thirdFails) {
      // The undo gets r1 and nothing else: r2 was already gone and r3 was never blocked.
      EXPECT_THAT(world.restoredIPv6, ElementsAre(r.wantUndo));
    } else {
      EXPECT_EQ((*plan)->rollbackGatewaysV6, (ipv6RouteList{r1, r3}));
      auto st = onDisk();
      ASSERT_TRUE(st);
      EXPECT_EQ(leakStateIPv6Gateways(*st), (ipv6RouteList{r1, r3}))
          << "what a recovery would put back";
    }
    // Removes what the undo inside Apply logged, so the loop below looks at the rollback's own
    // calls.
    world.restoredIPv6.clear();
    EXPECT_FALSE(rollbackCheckedWith(plan->get(), world.ops()));
    for (const auto& restored : world.restoredIPv6)
      EXPECT_THAT(restored, ::testing::Not(::testing::Contains(r2)));
  }
}

// What the tracked IPv6 application leaves for the rollback.
TEST_F(NativePlan, TrackedIPv6LeavesExactlyWhatMayStillBeBlocked) {
  auto r1 = lt::v6Route(lt::kEthernetLUID, "fe80::1");
  auto r2 = lt::v6Route(lt::kEthernetLUID, "fe80::2");
  auto r3 = lt::v6Route(lt::kEthernetLUID, "fe80::3");
  base::Error plainErr = base::newError("delete refused");
  // Wrapping errTunnelCleanupIncomplete marks a delete whose outcome is unknown, so the route may
  // be blocked although its step failed. plainErr means that it was not blocked.
  base::Error uncertainErr = base::errorf("%w: route state unknown", errTunnelCleanupIncomplete);
  struct row {
    const char* name;
    base::Error acquireErr;  // of the third route
    bool restoreFails;
    ipv6RouteList wantRollback;
    // Expected when Apply fails and some route may still be blocked. The first row also leaves
    // three routes for the rollback, but there Apply succeeded.
    bool wantIncomplete;
  };
  // The list left for the rollback has two sources: r1 and r2 stay if their undo failed, and r3 is
  // added if its own outcome is unknown. An uncertain r3 with a clean undo leaves {r3}; a plain
  // failure with a failed undo leaves {r1, r2}; both together leave all three.
  const row rows[] = {
      {"all blocked", {}, false, {r1, r2, r3}, false},
      {"third fails, clean undo", plainErr, false, {}, false},
      {"third uncertain, clean undo", uncertainErr, false, {r3}, true},
      {"third fails, undo fails", plainErr, true, {r1, r2}, true},
      {"third uncertain, undo fails", uncertainErr, true, {r1, r2, r3}, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    world = fakePlanWorld{};
    world.v6 = {r1, r2, r3};
    if (r.acquireErr) world.acquireFail["fe80::3"] = r.acquireErr;
    if (r.restoreFails) world.fail["restoreIPv6"] = base::newError("restore broke");
    fs::remove(file());
    auto plan = prepare(false, true, false);
    ASSERT_TRUE(plan.ok());
    base::Error err = applyNativeLeakProtectionWith(plan->get(), world.ops());
    EXPECT_EQ(static_cast<bool>(err), static_cast<bool>(r.acquireErr));
    EXPECT_EQ(base::is(err, errTunnelCleanupIncomplete), r.wantIncomplete) << err.message();
    EXPECT_EQ((*plan)->rollbackGatewaysV6, r.wantRollback);
    // The undo inside Apply saw the two applied routes.
    if (r.acquireErr) {
      EXPECT_THAT(world.restoredIPv6, ElementsAre(ipv6RouteList{r1, r2}));
    }
    world.restoredIPv6.clear();
    // The scripted restore failure was meant for the undo inside Apply. Left in place, it would
    // make this rollback fail too and keep the record.
    world.fail.clear();
    EXPECT_FALSE(rollbackCheckedWith(plan->get(), world.ops()));
    // One restore call with exactly the remaining list. After a plain failure with a clean undo
    // that list is empty, and the call is still made.
    EXPECT_THAT(world.restoredIPv6, ElementsAre(r.wantRollback));
    EXPECT_FALSE(fs::exists(file()));
  }
}

TEST_F(NativePlan, IPv6StepWithoutItsOperations) {
  nativeLeakProtectionPlan plan;
  plan.gatewaysV6 = {lt::v6Route(lt::kEthernetLUID, "fe80::1")};
  auto ok = [](const defaultRouteV6&) { return base::Error(); };
  auto restore = [](const ipv6RouteList&) { return base::Error(); };
  // A missing acquire operation is refused before any route is touched, so nothing may be listed
  // for the rollback.
  EXPECT_EQ(applyIPv6With(plan, nullptr, restore, [] { return base::Error(); }).message(),
            "tracked IPv6 barrier operations are incomplete");
  EXPECT_TRUE(plan.rollbackGatewaysV6.empty());
  EXPECT_EQ(applyIPv6With(plan, ok, restore, nullptr).message(), "IPv6 barrier verifier is nil");
  // With the verifier missing, the step fails but its routes count as blocked. They must stay
  // listed, or the rollback would not put them back.
  EXPECT_EQ(plan.rollbackGatewaysV6, plan.gatewaysV6);
}

// A gate already closed by another program is acquired without a promotion:
// the plan never closed it, so its rollback must not reopen it.
TEST_F(NativePlan, RollbackLeavesAGateItDidNotCloseAlone) {
  auto r1 = lt::v6Route(lt::kEthernetLUID, "fe80::1");
  // This gate lacks the acquired mark that v6test::gate sets through its third argument, and the
  // fake acquire does not add it. Acquiring without error is therefore not enough to put a gate on
  // the rollback list.
  world.v6 = {r1, v6test::gate(10, v6test::guidText(9))};
  auto plan = prepare(false, true, false);
  ASSERT_TRUE(plan.ok());
  ASSERT_FALSE(applyNativeLeakProtectionWith(plan->get(), world.ops()));
  EXPECT_EQ((*plan)->rollbackGatewaysV6, ipv6RouteList{r1});
}

class NativePlanTeredo : public NativePlan {
 protected:
  void SetUp() override {
    NativePlan::SetUp();
    // The gate is put last on purpose: the tests below reach it with back() and remove it with
    // pop_back().
    world.v6 = {lt::v6Route(lt::kEthernetLUID, "fe80::1"), v6test::gate(10, v6test::guidText(9))};
    auto p = prepare(false, true, false);
    ASSERT_TRUE(p.ok()) << p.error().message();
    plan = *p;
    // The real promotion, over the fake gate.
    ops = world.ops();
    // Plain routes succeed at once and the gate goes through the product's durable acquire, so
    // these tests exercise the real ordering of record and gate without touching Windows.
    ops.acquireIPv6 = [this](nativeLeakProtectionPlan& pl, const defaultRouteV6& r) {
      if (!isTeredoBarrier(r)) return base::Error();
      return acquireIPv6RouteDurablyWith(pl, gate.ops(), r);
    };
  }
  nativeLeakProtectionPlanPtr plan;
  nativeLeakProtectionOps ops;
  v6test::fakeTeredo gate;
};

TEST_F(NativePlanTeredo, PromotionIsOnDiskBeforeTheGateCloses) {
  std::optional<leakState> atClose;
  gate.hook = [&](const std::string& call, int) {
    // Reads the file during the call that closes the gate, which shows what a recovery would find
    // if the process died at that moment.
    if (call == "setIPInterface") atClose = onDisk();
    return base::Error();
  };
  ASSERT_FALSE(applyNativeLeakProtectionWith(plan.get(), ops));
  EXPECT_TRUE(gate.closed(10));
  // Also proves that the hook ran. Without the closing call atClose would stay empty and the
  // checks below would have nothing to examine.
  ASSERT_TRUE(atClose);
  // Differs from the planned gate in the last argument alone. The record, the plan and the
  // rollback list must all carry this marked form, as the rollback reopens a gate only if the plan
  // closed it.
  auto acquired = v6test::gate(10, v6test::guidText(9), true);
  EXPECT_EQ(atClose->gatewaysV6.back(), acquired);
  EXPECT_EQ(plan->gatewaysV6.back(), acquired);
  EXPECT_EQ(plan->rollbackGatewaysV6.back(), acquired);
  // Nothing is written after the gate closes: the record made beforehand is already the final one.
  EXPECT_EQ(onDisk(), atClose);
}

TEST_F(NativePlanTeredo, PromotionRefusals) {
  struct row {
    const char* name;
    std::function<void(nativeLeakProtectionPlan&, fakePlanWorld&)> setup;
    const char* wantErr;
  };
  const row rows[] = {
      {"record write fails",
       [](nativeLeakProtectionPlan& p, fakePlanWorld&) {
         p.persistState = [](const leakState&) { return base::newError("disk full"); };
       },
       "disk full"},
      {"no writer", [](nativeLeakProtectionPlan& p, fakePlanWorld&) { p.persistState = nullptr; },
       "native Teredo ownership persistence is unavailable"},
      {"gate missing from the plan",
       [](nativeLeakProtectionPlan& p, fakePlanWorld&) { p.gatewaysV6.pop_back(); },
       "native Teredo ownership target is missing from the durable plan"},
  };
  const std::string bytes = content();
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row spoils its own copy, so a removed writer or gate does not carry over into the next
    // row.
    nativeLeakProtectionPlan p = *plan;
    r.setup(p, world);
    // Taken after the setup, because the last row itself removes the gate. The later comparison
    // then shows changes made by the acquire alone.
    const ipv6RouteList listBefore = p.gatewaysV6;
    base::Error err =
        acquireIPv6RouteDurablyWith(p, gate.ops(), v6test::gate(10, v6test::guidText(9)));
    EXPECT_THAT(err.message(), HasSubstr(r.wantErr));
    EXPECT_FALSE(gate.closed(10));
    EXPECT_EQ(gate.writes, 0);
    // A refused promotion must leave the list in memory as it was. A gate marked as acquired
    // there, though never closed, would be reopened by the rollback.
    EXPECT_EQ(p.gatewaysV6, listBefore);
    EXPECT_EQ(content(), bytes);
  }
}

TEST_F(NativePlan, RollbackKeepsThePortWhileDNSIsNotRestored) {
  world.v4 = {eth()};
  world.v6 = {lt::v6Route(lt::kEthernetLUID, "fe80::1")};
  world.dns = {lt::dnsRecord(lt::kEthernetLUID)};
  auto plan = prepare(true, true, true);
  ASSERT_TRUE(plan.ok());
  ASSERT_FALSE(applyNativeLeakProtectionWith(plan->get(), world.ops()));
  const auto recorded = onDisk();

  world.calls.clear();
  world.fail["restoreDNS"] = base::newError("adapter busy");
  base::Error err = rollbackCheckedWith(plan->get(), world.ops());
  EXPECT_TRUE(base::is(err, errTunnelCleanupIncomplete));
  EXPECT_THAT(err.message(), HasSubstr("native leak-protection rollback: adapter busy"));
  // A DNS failure does not stop the route restores, but clearLeakState is missing from the log:
  // the record stays for a retry or a recovery.
  EXPECT_THAT(world.calls, ElementsAre("restoreDNS", "restoreIPv6", "restoreIPv4"));
  EXPECT_EQ(world.reservation->closes, 0);
  // The plan keeps the open reservation, so the second rollback can close it once DNS is restored.
  EXPECT_EQ((*plan)->dnsBarrier, world.reservation);
  EXPECT_EQ(onDisk(), recorded);

  world.calls.clear();
  world.fail.clear();
  EXPECT_FALSE(rollbackCheckedWith(plan->get(), world.ops()));
  // Restores run in the reverse of Apply's order and the record goes last, so a rollback cut short
  // still leaves the file that describes what to put back.
  EXPECT_THAT(world.calls,
              ElementsAre("restoreDNS", "restoreIPv6", "restoreIPv4", "clearLeakState"));
  EXPECT_EQ(world.reservation->closes, 1);
  EXPECT_FALSE(fs::exists(file()));

  // Again: restores run, the closed reservation is not closed twice.
  EXPECT_FALSE(rollbackCheckedWith(plan->get(), world.ops()));
  EXPECT_EQ(world.reservation->closes, 1);
}

TEST_F(NativePlan, RollbackFailuresKeepTheRecord) {
  struct row {
    const char* failing;
    int wantCloses;
  };
  // DNS is restored in all three rows, so the reservation is closed each time, whichever later
  // step fails. Only a DNS failure keeps the port.
  const row rows[] = {{"restoreIPv6", 1}, {"restoreIPv4", 1}, {"clearLeakState", 1}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.failing);
    world = fakePlanWorld{};
    world.v4 = {eth()};
    world.dns = {lt::dnsRecord(lt::kEthernetLUID)};
    fs::remove(file());
    // IPv6 is not requested here, yet the restoreIPv6 row still fails: the rollback calls that
    // restore whatever the plan holds. Apply is never run either, as a prepared plan can be rolled
    // back directly.
    auto plan = prepare(true, false, true);
    ASSERT_TRUE(plan.ok());
    world.fail[r.failing] = base::newError("broke");
    base::Error err = rollbackCheckedWith(plan->get(), world.ops());
    EXPECT_TRUE(base::is(err, errTunnelCleanupIncomplete));
    EXPECT_EQ(world.reservation->closes, r.wantCloses);
    EXPECT_TRUE(fs::exists(file()));
    // Ownership stays with the plan, so a repeated rollback may still remove the file.
    EXPECT_TRUE((*plan)->ownsRecord);
  }
  // A close failure joins the result and keeps the record too.
  world = fakePlanWorld{};
  world.dns = {lt::dnsRecord(lt::kEthernetLUID)};
  world.reservation->closeErr = base::newError("close broke");
  fs::remove(file());
  auto plan = prepare(false, false, true);
  ASSERT_TRUE(plan.ok());
  base::Error err = rollbackCheckedWith(plan->get(), world.ops());
  EXPECT_THAT(err.message(), HasSubstr("close broke"));
  EXPECT_TRUE(fs::exists(file()));

  // Without its operations nothing is restored.
  auto ops = world.ops();
  // A single missing operation is enough to refuse the whole rollback before its first call, which
  // avoids restoring some settings and then stopping halfway.
  ops.restoreIPv4 = nullptr;
  world.calls.clear();
  err = rollbackCheckedWith(plan->get(), ops);
  EXPECT_TRUE(base::is(err, errTunnelCleanupIncomplete));
  EXPECT_THAT(err.message(),
              HasSubstr("native leak-protection rollback operations are incomplete"));
  EXPECT_TRUE(world.calls.empty());
  // The null plan is accepted although these operations are still incomplete, so that check comes
  // first.
  EXPECT_FALSE(rollbackCheckedWith(nullptr, ops));
}

TEST_F(NativePlan, SnapshotAndTakeOut) {
  EXPECT_EQ(Snapshot(nullptr).ipv6Present, false);
  EXPECT_EQ(takeDNSBarrier(nullptr), nullptr);

  auto bare = prepare(false, false, true);
  ASSERT_TRUE(bare.ok());
  auto s = Snapshot(bare->get());
  EXPECT_FALSE(s.blockV4);
  EXPECT_FALSE(s.ipv6Present);
  EXPECT_EQ(s.ipv6, defaultRouteV6{});
  EXPECT_TRUE(s.dns.empty());

  // The file needs no removal here: the bare plan had nothing to record and wrote none, so the
  // next create-only write finds the place free.
  world = fakePlanWorld{};
  world.v4 = {eth()};
  auto r1 = lt::v6Route(lt::kEthernetLUID, "fe80::1");
  auto r2 = lt::v6Route(lt::kEthernetLUID, "fe80::2");
  world.v6 = {r1, r2};
  world.dns = {lt::dnsRecord(lt::kEthernetLUID)};
  auto plan = prepare(true, true, true);
  ASSERT_TRUE(plan.ok());
  s = Snapshot(plan->get());
  EXPECT_TRUE(s.blockV4);
  EXPECT_TRUE(s.ipv6Present);
  // The snapshot has room for one IPv6 route, so the two captured routes are expected in the
  // combined form the product's helper gives them.
  EXPECT_EQ(s.ipv6, completeDefaultRouteV6Snapshot({r1, r2}).route);
  EXPECT_EQ(s.dns, world.dns);

  EXPECT_EQ(takeDNSBarrier(plan->get()), world.reservation);
  EXPECT_EQ((*plan)->dnsBarrier, nullptr);
  // With the barrier taken out, the rollback has nothing to close and still succeeds. Closing it
  // is now up to whoever took it.
  EXPECT_FALSE(rollbackCheckedWith(plan->get(), world.ops()));
  EXPECT_EQ(world.reservation->closes, 0) << "the taker owns the reservation now";
}

}  // namespace
