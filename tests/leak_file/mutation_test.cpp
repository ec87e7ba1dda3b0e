/*
 * Checks how a leak-protection change is recorded, made and undone. The LeakMutation tests run the
 * write-ahead mutation against a real file in the fixture's folder and compare the bytes left
 * there. The barrier tests need no file: barrierFakes stands in for the route and DNS operations
 * and logs each call, so one log shows both the order of the work and the order of its undoing.
 * The bookkeeping tests feed owned and freshly observed routes or DNS records to the merge
 * functions and compare the lists that result.
 */
#include <gtest/gtest.h>

#include <optional>
#include <set>

#include "leak_fixture.h"
#include "records.h"
#include "vpn/client/cmd/tessaline/leak/ipv4_default_owners_windows.h"
#include "vpn/client/cmd/tessaline/leak/ipv6_default_owners_windows.h"
#include "vpn/client/cmd/tessaline/leak/leak_mutation_windows.h"
#include "vpn/client/cmd/tessaline/leak/leak_state_file_windows.h"
#include "vpn/client/cmd/tessaline/leak/leak_state_json.h"
#include "vpn/client/cmd/tessaline/netconfig/netconfig_windows.h"

namespace tessaline {
namespace {

using namespace testing;

class LeakMutation : public leakFolderTest {};

// The LUID is the one thing that varies between states built here, so stateOf(1) and stateOf(2)
// stand for the records of two different owners.
leakState stateOf(uint64_t luid) {
  leakState s;
  s.dns = {dnsRecord(luid)};
  return s;
}

// The record on disk at each moment of a write-ahead mutation.
TEST_F(LeakMutation, RecordAtEachMoment) {
  // failsIncomplete is kept apart from fails because the mutation reacts differently: a plain
  // failure runs the rollback, while an error carrying errTunnelCleanupIncomplete skips it and
  // leaves the after-state on disk.
  enum class outcome { ok, fails, failsIncomplete };
  struct row {
    const char* name;
    // False means create-only: a file already present makes the call stop before apply runs. True
    // lets the after-state overwrite that file.
    bool replace;
    std::optional<leakState> onDisk;  // before the call
    // No value and an empty state are different inputs with the same end: when the change is
    // undone, the file is removed in both cases. Just a before-state with content is written back.
    std::optional<leakState> before;
    leakState after;
    outcome apply;
    bool rollbackFails;
    std::optional<leakState> want;  // nullopt: no file
    bool applied;
    bool rolledBack;
    const char* error;
  };
  // A is the after-state and B the before-state in most rows; other plays a record left by someone
  // else, which must survive untouched. none has no records, so a mutation with it as after-state
  // writes nothing.
  leakState A = stateOf(1), B = stateOf(2), other = stateOf(3), none;
  // Example, "undo fails": the file holds B, the call writes A, apply fails, then rollback fails
  // too. The system may still carry the change, so A stays on disk for a later clean-up instead of
  // B being put back. With a working rollback the same row ends with B.
  const row rows[] = {
      {"create-only applied", false, {}, {}, A, outcome::ok, false, A, true, false, ""},
      {"replace applied", true, B, B, A, outcome::ok, false, A, true, false, ""},
      {"undone, no before-state: removed",
       false,
       {},
       {},
       A,
       outcome::fails,
       false,
       {},
       true,
       true,
       "apply"},
      {"undone, before-state put back", true, B, B, A, outcome::fails, false, B, true, true,
       "apply"},
      {"undone, empty before-state: removed",
       true,
       B,
       none,
       A,
       outcome::fails,
       false,
       {},
       true,
       true,
       "apply"},
      {"unfinished clean-up: no undo, after-state kept", true, B, B, A, outcome::failsIncomplete,
       false, A, true, false, "incomplete"},
      {"undo fails: after-state kept", true, B, B, A, outcome::fails, true, A, true, true,
       "scoped leak-protection rollback: undo"},
      {"create-only over an earlier worker's file",
       false,
       other,
       {},
       A,
       outcome::ok,
       false,
       other,
       false,
       false,
       "ещё не обработано"},
      {"create-only, empty after-state, earlier file",
       false,
       other,
       {},
       none,
       outcome::ok,
       false,
       other,
       false,
       false,
       "ещё не обработано"},
      {"empty after-state applied",
       true,
       other,
       {},
       none,
       outcome::ok,
       false,
       other,
       true,
       false,
       ""},
      {"empty after-state undone: another's file stays",
       true,
       other,
       {},
       none,
       outcome::fails,
       false,
       other,
       true,
       true,
       "apply"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Rows without an onDisk state rely on this removal; otherwise they would start with the file
    // of the row before.
    fs::remove(file());
    if (r.onDisk) put(encodeLeakState(*r.onDisk));
    bool applied = false, rolledBack = false;
    auto apply = [&] {
      // The flags show whether each callback was reached at all, which the returned error alone
      // does not tell: a refused create-only call must leave both false.
      applied = true;
      // The after-state is on disk while the change is made.
      if (!isEmptyLeakState(r.after)) {
        // This has to be checked from inside the callback: once the mutation has returned, a
        // record written before the change looks the same as one written after it.
        EXPECT_EQ(content(), encodeLeakState(r.after));
      }
      switch (r.apply) {
        case outcome::ok:
          return base::Error();
        case outcome::fails:
          return base::newError("apply");
        case outcome::failsIncomplete:
          // %w keeps errTunnelCleanupIncomplete findable by base::is beneath the added text, which
          // is how this outcome differs from the plain error above.
          return base::errorf("%w: incomplete", errTunnelCleanupIncomplete);
      }
      return base::Error();
    };
    auto rollback = [&] {
      rolledBack = true;
      return r.rollbackFails ? base::newError("undo") : base::Error();
    };
    base::Error err =
        applyScopedLeakMutationWriteAhead(run(), r.replace, r.before, apply, rollback, r.after);
    if (*r.error == 0) {
      EXPECT_FALSE(err) << err.message();
    } else {
      EXPECT_NE(err.message().find(r.error), std::string::npos) << err.message();
    }
    // The rollback callback returns a plain "undo" error, so the mutation itself must add the
    // incomplete mark. Callers can then tell a change that is still in place from one that was
    // undone.
    if (r.rollbackFails) {
      EXPECT_TRUE(base::is(err, errTunnelCleanupIncomplete));
    }
    EXPECT_EQ(applied, r.applied);
    EXPECT_EQ(rolledBack, r.rolledBack);
    if (r.want) {
      EXPECT_EQ(content(), encodeLeakState(*r.want));
    } else {
      EXPECT_FALSE(fs::exists(file()));
    }
    EXPECT_TRUE(strays().empty());
  }
}

// Here the rollback itself succeeds and the failure comes one step later, when B should be written
// back. The file then still holds A, and the error must name both the first failure and the failed
// put-back.
TEST_F(LeakMutation, SnapshotPutBackFailureKeepsTheAfterState) {
  leakState A = stateOf(1), B = stateOf(2);
  put(encodeLeakState(B));
  // The put-back cannot write: the before-state's folder swaps to a link.
  fs::path moved = root_ / "run-real";
  auto apply = [&] {
    // The rename comes first because the link takes over the freed name. The record written ahead
    // of apply moves with the folder and stays reachable through the link, which lets the last
    // check read it.
    fs::rename(root_ / "run", moved);
    fs::create_directory_symlink(moved, root_ / "run");
    return base::newError("apply");
  };
  base::Error err = applyScopedLeakMutationWriteAhead(
      run(), true, B, apply, [] { return base::Error(); }, A);
  // The newline shows that the two errors are joined, with the original failure first.
  EXPECT_NE(err.message().find("apply\n"), std::string::npos);
  EXPECT_NE(err.message().find("restore scoped leak-state snapshot: "), std::string::npos);
  EXPECT_TRUE(base::is(err, errTunnelCleanupIncomplete));
  EXPECT_EQ(content(), encodeLeakState(A));
}

// Fake barrier operations that log their calls.
struct barrierFakes {
  std::vector<std::string> log;
  std::set<std::string> failing;  // next hops whose block fails, "verify6", "restore:<hop>"
  std::set<std::string> gone;     // next hops another program removed first
  // The bindings capture this, so the fakes object must outlive them and stay where it is. failing
  // and gone are looked up at each call, not copied when the bindings are made.
  leakBarrierBindings ops() {
    leakBarrierBindings b;
    b.blockIPv6Plain = [this](const defaultRouteV6& r) {
      // Logged before the outcome is chosen, so a failed block shows up in the log as well; the
      // log lists attempts, not successes.
      log.push_back("block " + r.nextHop.String());
      // gone is tested before failing. The Windows error is wrapped in a message, as a real
      // failure would be, so the code under test has to look through the wrapping to recognise a
      // missing route.
      if (gone.count(r.nextHop.String()))
        return base::errorf("не удалось заблокировать IPv6 (убрать исходный маршрут): %w",
                            base::winError(win::ERROR_NOT_FOUND));
      return failing.count(r.nextHop.String()) ? base::newError("block failed") : base::Error();
    };
    // The "restore:" prefix separates the two failures of one hop: it can be blocked without
    // trouble and still fail to come back.
    b.restoreIPv6Checked = [this](const defaultRouteV6& r) {
      log.push_back("restore " + r.nextHop.String());
      return failing.count("restore:" + r.nextHop.String()) ? base::newError("restore failed")
                                                            : base::Error();
    };
    b.verifyNoIPv6DefaultRoutes = [this] {
      log.push_back("verify6");
      return failing.count("verify6") ? base::newError("verify6 failed") : base::Error();
    };
    // The whole plan is returned as applied, and the log keeps just its size: two records give
    // "dns 2".
    b.applyDNSBarrierPlan = [this](const dnsRecordList& plan) -> base::Result<dnsRecordList> {
      log.push_back("dns " + std::to_string(plan.size()));
      return plan;
    };
    b.restoreOtherDNSChecked = [this](const dnsRecordList& records) {
      log.push_back("undo dns " + std::to_string(records.size()));
      return base::Error();
    };
    return b;
  }
};

TEST(IPv6BarrierPlan, AppliesInOrderAndUndoesTheAppliedPartLastFirst) {
  barrierFakes fakes;
  // The null argument is the durable acquire function, which a Teredo gate needs. The gate stands
  // third, so the plan fails after two routes are already blocked and both must be restored.
  auto got = applyIPv6BarrierPlanDurablyWith(
      {v6Route(1, "fe80::1"), v6Route(1, "fe80::2"), teredoGate(7, false)}, nullptr, fakes.ops());
  EXPECT_EQ(got.error().message(),
            "Teredo barrier cannot be applied without durable ownership promotion");
  EXPECT_EQ(fakes.log, (std::vector<std::string>{"block fe80::1", "block fe80::2",
                                                 "restore fe80::2", "restore fe80::1"}));
  EXPECT_EQ(got.value().size(), 2u);  // the owned list names what was undone

  barrierFakes failing;
  // The second block fails, so fe80::1 is the one route to restore, and that fails too. The error
  // then holds the block failure, a newline and the restore failure marked as incomplete.
  failing.failing = {"fe80::2", "restore:fe80::1"};
  got = applyIPv6BarrierPlanDurablyWith({v6Route(1, "fe80::1"), v6Route(1, "fe80::2")}, nullptr,
                                        failing.ops());
  EXPECT_EQ(got.error().message(), "block failed\n" + errTunnelCleanupIncomplete.message() +
                                       ": restore partially applied IPv6 barrier: restore failed");
  EXPECT_TRUE(base::is(got.error(), errTunnelCleanupIncomplete));

  auto incomplete = applyIPv6BarrierPlanWith({v6Route(1, "fe80::1")}, nullptr, nullptr);
  EXPECT_EQ(incomplete.error().message(), "IPv6 barrier operations are incomplete");
  EXPECT_TRUE(incomplete.value().empty());
}

// A route another program removed first holds the barrier as a deleted one
// does, but is not owned: no rollback puts it back.
TEST(IPv6BarrierPlan, ARouteAlreadyGoneIsDoneButNotOwned) {
  barrierFakes fakes;
  fakes.gone = {"fe80::2"};
  auto got = applyIPv6BarrierPlanDurablyWith(
      {v6Route(1, "fe80::1"), v6Route(1, "fe80::2"), v6Route(1, "fe80::3")}, nullptr, fakes.ops());
  ASSERT_TRUE(got.ok()) << got.error().message();
  // fe80::2 is missing from the owned list although the plan succeeded: its absence already serves
  // the barrier, but this call did not remove it.
  EXPECT_EQ(*got, (std::vector<defaultRouteV6>{v6Route(1, "fe80::1"), v6Route(1, "fe80::3")}));

  barrierFakes failing;
  failing.gone = {"fe80::2"};
  failing.failing = {"fe80::3"};
  got = applyIPv6BarrierPlanDurablyWith(
      {v6Route(1, "fe80::1"), v6Route(1, "fe80::2"), v6Route(1, "fe80::3")}, nullptr,
      failing.ops());
  EXPECT_EQ(got.error().message(), "block failed");
  // The third block fails and the undo skips fe80::2. Restoring it would bring back a route that
  // another program chose to delete.
  EXPECT_EQ(failing.log, (std::vector<std::string>{"block fe80::1", "block fe80::2",
                                                   "block fe80::3", "restore fe80::1"}));
}

TEST(IPv6BarrierPlan, TeredoGatesAreOwnedOnlyWhenTaken) {
  barrierFakes fakes;
  // One answer per gate in plan order: the gate with LUID 7 is not taken, the gate with LUID 8 is.
  std::vector<bool> takes = {false, true};
  size_t call = 0;
  teredoDurableAcquire acquire = [&](const defaultRouteV6& e) -> base::Result<bool> {
    fakes.log.push_back("teredo " + std::to_string(e.luid.value()));
    // Indexing a vector<bool> yields a proxy object; the cast turns it into a plain bool before
    // the Result is built.
    return bool(takes[call++]);
  };
  auto got = applyIPv6BarrierPlanDurablyWith({teredoGate(7, false), teredoGate(8, false)}, acquire,
                                             fakes.ops());
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].luid, 8u);
  EXPECT_TRUE((*got)[0].barrierAcquired);
  // A later rollback restores only the gate that was taken.
  EXPECT_FALSE(restoreScopedIPv6Defaults(*got, fakes.ops()));
  // No "block" entry appears, since gates go through acquire instead of the plain route operation.
  // The single "restore ::" belongs to gate 8.
  EXPECT_EQ(fakes.log, (std::vector<std::string>{"teredo 7", "teredo 8", "restore ::"}));
}

TEST(ScopedLeakBarrierMutation, ApplyAndRollbackRememberExactlyWhatWasApplied) {
  barrierFakes fakes;
  fakes.failing = {"verify6"};
  auto m = newScopedLeakBarrierMutation([&] { return base::Error(); }, fakes.ops());
  // apply does not undo itself when it fails. Blocking succeeds and the IPv6 check fails before
  // DNS is touched, so one route is remembered and its restore waits for rollback().
  base::Error err = m.apply({v6Route(1, "fe80::1")}, {dnsRecord(2)});
  EXPECT_EQ(err.message(), "verify6 failed");
  EXPECT_EQ(m.appliedIPv6.size(), 1u);
  EXPECT_TRUE(m.appliedDNS.empty());
  EXPECT_FALSE(m.rollback());
  EXPECT_FALSE(m.rollback());  // the second restores nothing
  EXPECT_EQ(fakes.log, (std::vector<std::string>{"block fe80::1", "verify6", "restore fe80::1"}));

  barrierFakes clean;
  int dnsVerified = 0;
  // The comma operator counts the call and then returns a default Error, which means success.
  auto n = newScopedLeakBarrierMutation([&] { return ++dnsVerified, base::Error(); }, clean.ops());
  EXPECT_FALSE(n.apply({}, {}));  // empty plans still verify
  EXPECT_EQ(dnsVerified, 1);
  EXPECT_FALSE(n.apply({v6Route(1, "fe80::1")}, {dnsRecord(2), dnsRecord(3)}));
  EXPECT_FALSE(n.rollback());
  // The first two entries come from the empty apply, the next three from the real one. The
  // rollback then runs backwards, DNS before routes, and the same object serves both applies.
  EXPECT_EQ(clean.log, (std::vector<std::string>{"verify6", "dns 0", "block fe80::1", "verify6",
                                                 "dns 2", "undo dns 2", "restore fe80::1"}));

  // A default-constructed mutation has no operations bound. Both methods must report that as an
  // error, even for empty plans, instead of calling an empty function.
  scopedLeakBarrierMutation empty;
  EXPECT_EQ(empty.apply({}, {}).message(),
            "scoped leak barrier mutation operations are incomplete");
  EXPECT_EQ(empty.rollback().message(), "scoped leak barrier rollback operations are incomplete");
}

TEST(ScopedLeakBookkeeping, RestoresLastFirstAndNeverStops) {
  barrierFakes fakes;
  // The failure sits in the middle of three routes, so the log proves that fe80::1 is still
  // restored after it, while the error is kept and returned.
  fakes.failing = {"restore:fe80::2"};
  base::Error err = restoreScopedIPv6Defaults(
      {v6Route(1, "fe80::1"), v6Route(1, "fe80::2"), v6Route(1, "fe80::3")}, fakes.ops());
  EXPECT_EQ(err.message(), "restore failed");
  EXPECT_EQ(fakes.log,
            (std::vector<std::string>{"restore fe80::3", "restore fe80::2", "restore fe80::1"}));
}

TEST(ScopedLeakBookkeeping, MergesAndRecords) {
  interfaceDNS early = dnsRecord(9), late = dnsRecord(9, kOtherNet);
  // Both records carry LUID 9, so the observed one replaces the owned one instead of joining it:
  // {9, 4} merged with {9 on the other network} gives 4 and the new 9.
  auto dns = mergeScopedTransitionDNS({early, dnsRecord(4)}, {late});
  ASSERT_EQ(dns.size(), 2u);
  EXPECT_EQ(dns[0].luid, 4u);
  EXPECT_EQ(dns[1].networkGUID, kOtherNet);

  // Two records share LUID 9 here as well, and the one later in the list stays. That is early,
  // since the list is deliberately given as late, early.
  leakState s = scopedLeakState({v6Route(1, "fe80::1"), teredoGate(7, true)}, {late, early});
  EXPECT_TRUE(s.ipv6Blocked);
  EXPECT_EQ(s.gatewayV6, s.gatewaysV6[0]);
  EXPECT_EQ(s.gatewaysV6.size(), 2u);
  EXPECT_EQ(s.dns, (dnsRecordList{early}));
  EXPECT_FALSE(s.ipv4Blocked);

  // The same lease merges and keeps the acquired flag.
  defaultRouteV6 owned = v6Route(1, "fe80::1", 5);
  defaultRouteV6 acquired = owned;
  acquired.barrierAcquired = true;
  // The observed copy lacks the acquired flag. If it simply overwrote the owned entry, the flag
  // would be lost, and with it the knowledge that the barrier was taken.
  auto merged = mergeScopedTransitionIPv6Observed({acquired, v6Route(2, "fe80::2")}, {owned});
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_TRUE(merged[0].barrierAcquired);
  // A gate seen under a new LUID is the owned gate, which takes that LUID.
  merged = mergeScopedTransitionIPv6Observed(
      {teredoGate(7, true)}, {teredoGate(70, false, "{AABBCCDD-EEFF-4011-8233-445566778899}")});
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].luid, 70u);
  EXPECT_TRUE(merged[0].barrierAcquired);
  // A metric change is another lease.
  EXPECT_FALSE(sameScopedTransitionIPv6Lease(owned, v6Route(1, "fe80::1", 6)));
  // Two identical gates with a blank identifier are still not the same lease, because a blank
  // proves nothing about which interface it was.
  EXPECT_FALSE(sameScopedTransitionIPv6Lease(teredoGate(7, true, " "), teredoGate(7, true, " ")));
}

// An owned route gives way only to its interface showing another network:
// one more router on the same network joins it, and the same route seen
// under another metric keeps the metric it had before.
TEST(ScopedLeakBookkeeping, IPv6RoutesGiveWayOnlyToAnotherNetwork) {
  const defaultRouteV6 a1 = v6Route(1, "fe80::1", 5);
  const defaultRouteV6 a2 = v6Route(1, "fe80::2", 5);
  const defaultRouteV6 b1 = v6Route(2, "fe80::b", 5);
  const defaultRouteV6 a1Metric = v6Route(1, "fe80::1", 9);
  const defaultRouteV6 a9 = v6Route(1, "fe80::9", 5);
  // Same interface as a1 but another network, which is the one thing that pushes owned routes out
  // in these cases.
  const defaultRouteV6 moved = v6Route(1, "fe80::7", 5, kOtherNet);
  const defaultRouteV6 anon9 = v6Route(1, "fe80::9", 5, "");
  struct tc {
    const char* name;
    ipv6RouteList owned, observed, want;
  };
  // Each wanted list is written by interface, then next hop. So a9, seen last, stands before b1:
  // {a1, a2, b1} with a9 observed gives {a1, a2, a9, b1}.
  const tc cases[] = {
      {"another router on the same network joins them", {a1, a2, b1}, {a9}, {a1, a2, a9, b1}},
      {"the same route under another metric keeps its own", {a1, b1}, {a1Metric}, {a1, b1}},
      {"another network drops every owned route of its interface",
       {a1, a2, b1},
       {moved},
       {moved, b1}},
      {"a router without a network proves no other one", {a1, b1}, {anon9}, {a1, anon9, b1}},
      {"an owned route without a network stays beside a proven one",
       {anon9, b1},
       {a2},
       {a2, anon9, b1}},
      {"the gate beside a plain route stays",
       {a1, teredoGate(7, true)},
       {a9},
       {a1, a9, teredoGate(7, true)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mergeScopedTransitionIPv6Observed(c.owned, c.observed), c.want);
  }
}

// Another router's route is named as removed and never held only on a
// network both sides prove; whatever cannot be proven is the user's, so the
// end puts it back instead of cutting the user off the network it is on.
TEST(ScopedLeakBookkeeping, AnIPv6DefaultIsAnotherRoutersOnlyOnAProvenNetwork) {
  const defaultRouteV6 a1 = v6Route(1, "fe80::1", 5);
  const defaultRouteV6 a2 = v6Route(1, "fe80::2", 5);
  // Differs from a1 in the metric alone. The held entry must keep metric 5, since that is the
  // value to put back when protection ends.
  const defaultRouteV6 a1Metric = v6Route(1, "fe80::1", 9);
  const defaultRouteV6 b1 = v6Route(2, "fe80::b", 5);
  const defaultRouteV6 moved = v6Route(1, "fe80::7", 5, kOtherNet);
  const defaultRouteV6 anon1 = v6Route(1, "fe80::1", 5, "");
  // A network of one blank counts as no identity, just like the missing one of anon1.
  const defaultRouteV6 anon2 = v6Route(1, "fe80::2", 5, " ");
  const defaultRouteV6 gate = teredoGate(7, false);
  struct tc {
    const char* name;
    ipv6DefaultOwnership owned;
    ipv6RouteList observed;
    ipv6DefaultOwnership want;
  };
  // Unlike the merge above, a second router on a held network does not join the held list: with a1
  // held, a2 goes to removed and will not be put back. Without a proven network the same sighting
  // is held, as the anon1 and anon2 row shows.
  const tc cases[] = {
      {"another router on a held network", {{a1}, {}}, {a2}, {{a1}, {a2}}},
      {"the held route under another metric", {{a1}, {a2}}, {a1Metric}, {{a1}, {a2}}},
      {"a router of another adapter", {{a1}, {}}, {b1}, {{a1, b1}, {}}},
      {"the adapter on another network forgets its removed routes",
       {{a1}, {a2}},
       {moved},
       {{moved}, {}}},
      {"no network identity on either side proves nothing",
       {{anon1}, {}},
       {anon2},
       {{anon1, anon2}, {}}},
      {"the held route without identity seen again", {{anon1}, {}}, {anon1}, {{anon1}, {}}},
      {"a route without identity beside a held one with it",
       {{a1}, {}},
       {anon2},
       {{a1, anon2}, {}}},
      {"a route without identity keeps the adapter's removed routes",
       {{a1}, {a2}},
       {v6Route(1, "fe80::9", 5, "")},
       {{a1, v6Route(1, "fe80::9", 5, "")}, {a2}}},
      {"the Teredo gate", {{a1}, {}}, {gate}, {{a1, gate}, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ipv6DefaultOwnership got = takeObservedIPv6Defaults(c.owned, c.observed);
    EXPECT_EQ(got.held, c.want.held);
    EXPECT_EQ(got.removed, c.want.removed);
  }
}

// The IPv4 twin, shared by the monitor and the guard's close after a policy
// loss: another gateway is named as removed only on a network both sides
// prove, and a route without a network identity never pushes a held one out.
TEST(ScopedLeakBookkeeping, AnIPv4DefaultIsAnotherGatewaysOnlyOnAProvenNetwork) {
  auto route = [](uint64_t luid, const char* hop, uint32_t metric, const char* net) {
    return defaultRoute{luid, ip(hop), metric, net};
  };
  using routes = std::vector<defaultRoute>;
  const defaultRoute a1 = route(1, "10.0.1.1", 5, kHomeNet);
  const defaultRoute a2 = route(1, "10.0.1.2", 5, kHomeNet);
  const defaultRoute a1Metric = route(1, "10.0.1.1", 9, kHomeNet);
  // On the same network as a1 but another adapter, so it is held as the user's: a shared network
  // counts only within one adapter.
  const defaultRoute b1 = route(2, "10.0.2.1", 5, kHomeNet);
  const defaultRoute moved = route(1, "10.9.0.1", 5, kOtherNet);
  const defaultRoute anon1 = route(1, "10.0.1.1", 5, "");
  const defaultRoute anon2 = route(1, "10.0.1.2", 5, " ");
  const defaultRoute anon9 = route(1, "10.0.1.9", 5, "");
  struct tc {
    const char* name;
    ipv4DefaultOwnership owned;
    routes observed;
    // Covers just the routes that are new: user ones join held, extra ones join removed. A route
    // already held, even under another metric, appears in neither.
    ipv4DefaultSorting sorted;
    ipv4DefaultOwnership want;
  };
  // Example, the move to another network: a1 is held, a2 removed, and moved is observed. Sorting
  // calls moved the user's; taking it then drops a1 from held and also clears a2, which belonged
  // to the network left behind.
  const tc cases[] = {
      {"another gateway on a held network", {{a1}, {}}, {a2}, {{}, {a2}}, {{a1}, {a2}}},
      {"the held route under another metric", {{a1}, {a2}}, {a1Metric}, {}, {{a1}, {a2}}},
      {"a gateway of another adapter", {{a1}, {}}, {b1}, {{b1}, {}}, {{a1, b1}, {}}},
      {"the adapter on another network forgets its removed routes",
       {{a1}, {a2}},
       {moved},
       {{moved}, {}},
       {{moved}, {}}},
      {"no network identity on either side proves nothing",
       {{anon1}, {}},
       {anon2},
       {{anon2}, {}},
       {{anon1, anon2}, {}}},
      {"the held route without identity seen again", {{anon1}, {}}, {anon1}, {}, {{anon1}, {}}},
      {"a route without identity beside a held one with it",
       {{a1}, {}},
       {anon9},
       {{anon9}, {}},
       {{a1, anon9}, {}}},
      {"a route without identity keeps the adapter's removed routes",
       {{a1}, {a2}},
       {anon9},
       {{anon9}, {}},
       {{a1, anon9}, {a2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sorting sees just the held routes, while taking also updates the removed ones. Checking both
    // on the same row shows that the stored lists follow from the sorting.
    const ipv4DefaultSorting sorted = sortObservedIPv4Defaults(c.owned.held, c.observed);
    EXPECT_EQ(sorted.user, c.sorted.user);
    EXPECT_EQ(sorted.extra, c.sorted.extra);
    const ipv4DefaultOwnership got = takeObservedIPv4Defaults(c.owned, c.observed);
    EXPECT_EQ(got.held, c.want.held);
    EXPECT_EQ(got.removed, c.want.removed);
  }
}

}  // namespace
}  // namespace tessaline
