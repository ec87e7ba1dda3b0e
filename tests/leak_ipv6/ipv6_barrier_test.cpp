// The IPv6 barrier over an in-memory Windows network: blocking with its own
// undo, the postcondition, and the restore that releases what is provably no
// longer ours and fails on what it cannot prove.
#include "vpn/client/cmd/tessaline/leak/ipv6_barrier_windows.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ipv6_fakes.h"
#include "tests/netconfig/test_env.h"
#include "vpn/client/cmd/tessaline/leak/ipv6_default_capture_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/netconfig_windows.h"

namespace {

using namespace v6test;
using ::testing::HasSubstr;

// Runs blocking, verification and restore against fakeNetwork, whose operations scopedIPHelperOps
// installs, and against fakeBarrierOps, which records the calls blockIPv6With makes. A route comes
// from plain() or the capture, may be folded into one entry by completeDefaultRouteV6Snapshot, and
// then goes to the barrier function under test. The network tests judge by the error, the log and
// the rows left behind, the recorder tests by the exact order of calls. A network may be changed
// or given a fault after its operations are installed, and later calls see the change.
class IPv6Barrier : public nctest::netconfigTest {};

// Runs the table twice, first through restoreIPv6RouteChecked and then through
// restoreIPv6CheckedForRecovery. The two differ where a network identity is missing, recorded or
// current: strict fails, recovery gives the route up and logs that. In the other cases both must
// end alike.
TEST_F(IPv6Barrier, RestoringOneRouteReleasesOrFails) {
  struct tc {
    const char* name;
    defaultRouteV6 route;
    std::function<void(fakeNetwork&)> setup;
    const char* wantStrictErr;    // null: success
    const char* wantRecoveryErr;  // null: success
    // Whether ::/0 via fe80::1 is on interface 1 afterwards, no matter whether the restore or the
    // setup put it there.
    bool wantAdded;
    // Looked for only in a run that expects success, so a case with a strict error has this text
    // checked in the recovery run alone.
    const char* wantLog;
  };
  defaultRouteV6 r = plain(1, "fe80::1", 7, 1);
  // Network number 0 yields an entry without a recorded network identity.
  defaultRouteV6 blank = plain(1, "fe80::1", 7, 0);
  defaultRouteV6 odd = r;
  // Neither empty nor the Teredo kind, so it must be refused, not handled as a plain route.
  odd.barrierKind = "netsh";
  auto present = [](fakeNetwork& n) { n.addInterface(1, physical(10, 1, 1)); };
  const std::vector<tc> cases = {
      {"same interface and network: re-added", r, present, nullptr, nullptr, true, nullptr},
      {"interface gone: released", r, [](fakeNetwork&) {}, nullptr, nullptr, false,
       "IPv6 route restore skipped; interface_luid=1 reason=interface_removed ownership=released"},
      {"another network: released", r,
       [](fakeNetwork& n) { n.addInterface(1, physical(10, 1, 2)); }, nullptr, nullptr, false,
       "reason=network_identity_changed recorded_network="},
      {"recorded network missing", blank, present,
       "IPv6 route restore cannot prove network ownership for interface 1 and gateway fe80::1: "
       "recorded network identity is missing",
       nullptr, false, "reason=recorded_network_identity_missing ownership=released"},
      {"current network unknown", r, [](fakeNetwork& n) { n.addInterface(1, physical(10, 1, 0)); },
       "IPv6 route restore cannot prove current network ownership for interface 1 and gateway "
       "fe80::1",
       nullptr, false, "reason=current_network_identity_missing ownership=released"},
      {"not a trusted upstream any more", r,
       [](fakeNetwork& n) {
         ifSpec s = untrusted();
         // The same network as r records, so the refusal comes from the adapter and not from a
         // changed network.
         s.network = 1;
         n.addInterface(1, s);
       },
       "unverified upstream interface 1", "unverified upstream interface 1", false, nullptr},
      {"already there", r,
       [](fakeNetwork& n) {
         n.addInterface(1, physical(10, 1, 1));
         // Same gateway and metric as r: the restore must accept the row it finds instead of
         // failing because it exists.
         n.addRoute(1, "::/0", "fe80::1", 7);
       },
       nullptr, nullptr, true, nullptr},
      {"interface removed during the creation", r,
       [](fakeNetwork& n) {
         n.addInterface(1, physical(10, 1, 1));
         n.fault = [&n](const std::string& op) -> base::Error {
           // The interface vanishes inside the failing call. Error 5 alone would be a failure, as
           // the next case shows; here the second look at the interface finds it gone, and that
           // turns the error into a release.
           if (op != "createForwardEntry") return {};
           n.ifRows.clear();
           return base::winError(5);
         };
       },
       nullptr, nullptr, false, "reason=interface_removed_during_restore ownership=released"},
      {"creation refused on a present interface", r,
       [](fakeNetwork& n) {
         n.addInterface(1, physical(10, 1, 1));
         n.fault = nctest::failNth("createForwardEntry", 1, base::winError(5));
       },
       "Access is denied", "Access is denied", false, nullptr},
      {"creation refused and the re-check fails", r,
       [](fakeNetwork& n) {
         n.addInterface(1, physical(10, 1, 1));
         // Shared because the hook outlives this setup function. It counts ifRow calls only: the
         // first, before the creation, passes, and the second, after the refusal, fails with 31.
         // With ownership unknown at that point, both modes report an error.
         auto rows = std::make_shared<int>(0);
         n.fault = [rows](const std::string& op) -> base::Error {
           if (op == "createForwardEntry") return base::winError(5);
           if (op == "ifRow" && ++*rows == 2) return base::winError(31);
           return {};
         };
       },
       "recheck IPv6 interface 1 ownership", "recheck IPv6 interface 1 ownership", false, nullptr},
      {"interface unreadable", r,
       [](fakeNetwork& n) {
         n.addInterface(1, physical(10, 1, 1));
         // Fails the first look at the interface. Unreadable is not the same as removed, so
         // recovery does not release the route either.
         n.fault = nctest::failNth("ifRow", 1, base::winError(5));
       },
       "check IPv6 interface 1 before restore", "check IPv6 interface 1 before restore", false,
       nullptr},
      {"unknown kind", odd, present, "unsupported IPv6 default-route barrier kind \"netsh\"",
       "unsupported IPv6 default-route barrier kind \"netsh\"", false, nullptr},
  };
  for (bool recovery : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (recovery ? " (recovery)" : " (strict)"));
      fakeNetwork n;
      c.setup(n);
      // Declared after n and therefore destroyed before it, so the scope ends while the network
      // still exists.
      scopedIPHelperOps scope(n.ops());
      base::Error err =
          recovery ? restoreIPv6CheckedForRecovery(c.route) : restoreIPv6RouteChecked(c.route);
      // Drops the injected failure so that the checks below look at the network without it.
      n.fault = nullptr;
      const char* wantErr = recovery ? c.wantRecoveryErr : c.wantStrictErr;
      if (wantErr) {
        EXPECT_THAT(err.message(), HasSubstr(wantErr));
      } else {
        EXPECT_FALSE(err) << err.message();
      }
      EXPECT_EQ(n.hasRoute(1, "::/0", "fe80::1"), c.wantAdded);
      if (c.wantAdded) {
        // The metric must be the recorded 7; a route brought back with another one would change
        // which default route wins.
        EXPECT_EQ(n.routes[static_cast<size_t>(n.findRoute(1, nctest::pfx("::/0"), ip("fe80::1")))]
                      .Metric,
                  7u);
      }
      if (c.wantLog && !wantErr) {
        EXPECT_TRUE(logged(c.wantLog)) << logText();
      }
    }
  }
}

// The snapshot lists 1, 2, 3 from best to worst and is restored backwards: 3 comes back, 2 is
// refused, and 1 must still be tried. A failure in the middle is reported at the end and does not
// stop the rest.
TEST_F(IPv6Barrier, RestoringASnapshotTriesEveryRouteBestLast) {
  fakeNetwork n;
  n.addInterface(1, physical(10, 1, 1));
  ifSpec bad = untrusted();
  // Matches the network recorded for route 2, which leaves the untrusted adapter as the reason for
  // the refusal.
  bad.network = 2;
  n.addInterface(2, bad);
  n.addInterface(3, physical(30, 3, 3));
  scopedIPHelperOps scope(n.ops());
  defaultRouteV6 snap =
      completeDefaultRouteV6Snapshot(
          {plain(1, "fe80::1", 0, 1), plain(2, "fe80::2", 0, 2), plain(3, "fe80::3", 0, 3)})
          .route;
  base::Error err = restoreIPv6Checked(snap);
  EXPECT_THAT(err.message(), HasSubstr("unverified upstream interface 2"));
  // Joined errors are separated by a line break, so its absence shows a single failure.
  EXPECT_EQ(err.message().find('\n'), std::string::npos) << "only the second failed";
  ASSERT_EQ(n.routes.size(), 2u);
  EXPECT_EQ(n.routes[0].InterfaceLuid.Value, 3u);
  EXPECT_EQ(n.routes[1].InterfaceLuid.Value, 1u) << "the best route comes back last";

  // A snapshot of no routes restores nothing and is no error.
  EXPECT_FALSE(restoreIPv6Checked(completeDefaultRouteV6Snapshot({}).route));
  EXPECT_EQ(n.routes.size(), 2u);
}

// Fake barrier operations that log what they were asked.
struct fakeBarrierOps {
  std::vector<std::string> log;
  // LUIDs whose block or restore fails. The call is logged before the result is chosen, so failed
  // calls appear in the log too.
  std::set<uint64_t> failBlock, failRestore;
  base::Error verifyErr;
  base::Error blockErr = base::newError("block failed");

  // The returned operations hold a pointer to this object, so it must outlive them.
  ipv6BlockOp block() {
    return [this](const defaultRouteV6& r) {
      log.push_back("block " + std::to_string(r.luid.value()));
      return failBlock.count(r.luid.value()) ? blockErr : base::Error();
    };
  }
  ipv6VerifyOp verify() {
    return [this] {
      log.push_back("verify");
      return verifyErr;
    };
  }
  ipv6RestoreOp restore() {
    return [this](const defaultRouteV6& r) {
      log.push_back("restore " + std::to_string(r.luid.value()));
      return failRestore.count(r.luid.value()) ? base::errorf("restore %d failed", r.luid)
                                               : base::Error();
    };
  }
};

// Blocks run in list order and the postcondition once, after the last of them. If block 3 fails,
// it is not undone itself, verify is skipped, and 2 and 1 come back in that order. A failed
// postcondition brings back 3, 2 and 1. A restore that fails does not end the undo.
TEST(IPv6BarrierApply, UndoesItsOwnWorkAndSaysWhenItCouldNot) {
  struct tc {
    const char* name;
    std::set<uint64_t> failBlock, failRestore;
    bool verifyFails;
    std::vector<std::string> wantLog;
    const char* wantErr;  // part of the message
    // Whether the error must match errTunnelCleanupIncomplete, which tells the caller that some
    // route stayed blocked.
    bool wantIncomplete;
  };
  const base::Error verifyErr = base::newError("postcondition");
  const std::vector<tc> cases = {
      {"all blocked and verified",
       {},
       {},
       false,
       {"block 1", "block 2", "block 3", "verify"},
       nullptr,
       false},
      {"third block fails: the two before come back, last first",
       {3},
       {},
       false,
       {"block 1", "block 2", "block 3", "restore 2", "restore 1"},
       "block failed",
       false},
      {"and one of them does not",
       {3},
       {2},
       false,
       {"block 1", "block 2", "block 3", "restore 2", "restore 1"},
       "restore partially blocked IPv6 defaults: restore 2 failed",
       true},
      {"postcondition fails: all come back",
       {},
       {},
       true,
       {"block 1", "block 2", "block 3", "verify", "restore 3", "restore 2", "restore 1"},
       "postcondition",
       false},
      {"and two of them do not",
       {},
       {1, 3},
       true,
       {"block 1", "block 2", "block 3", "verify", "restore 3", "restore 2", "restore 1"},
       "restore IPv6 defaults after failed postcondition: restore 3 failed\nrestore 1 failed",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeBarrierOps f;
    f.failBlock = c.failBlock;
    f.failRestore = c.failRestore;
    if (c.verifyFails) f.verifyErr = verifyErr;
    defaultRouteV6 snap =
        completeDefaultRouteV6Snapshot(
            {plain(1, "fe80::1", 0, 1), plain(2, "fe80::2", 0, 2), plain(3, "fe80::3", 0, 3)})
            .route;
    base::Error err = blockIPv6With(f.block(), f.verify(), f.restore(), snap);
    // Compares the whole sequence, so an extra verify or a restore in the wrong order fails the
    // case as well.
    EXPECT_EQ(f.log, c.wantLog);
    if (!c.wantErr) {
      EXPECT_FALSE(err) << err.message();
      continue;
    }
    EXPECT_THAT(err.message(), HasSubstr(c.wantErr));
    EXPECT_EQ(base::is(err, errTunnelCleanupIncomplete), c.wantIncomplete);
    if (!c.wantIncomplete) {
      // After a full undo the caller gets the first error as it was, with no undo text around it.
      EXPECT_TRUE(err == f.blockErr || err == verifyErr) << "returned unchanged";
    }
  }
}

// An entry without snapshotComplete skips the postcondition and the undo: its block error comes
// straight back, and the log holds nothing but that one call.
TEST(IPv6BarrierApply, ARouteThatIsNoSnapshotOnlyGoesToBlock) {
  fakeBarrierOps f;
  f.failBlock = {1};
  EXPECT_EQ(blockIPv6With(f.block(), f.verify(), f.restore(), plain(1, "fe80::1", 0, 1)),
            f.blockErr);
  EXPECT_EQ(f.log, (std::vector<std::string>{"block 1"}));
  // A null operation is refused even for a single route, although the check above shows that
  // verify would not be called for it.
  EXPECT_EQ(blockIPv6With(f.block(), nullptr, f.restore(), plain(1, "fe80::1", 0, 1)).message(),
            "IPv6 default-route barrier operations are incomplete");
}

// Closes the barrier in two steps, the plain route and then the Teredo gate, and expects the
// postcondition to fail until both are done.
TEST_F(IPv6Barrier, BlockingAndItsPostcondition) {
  fakeNetwork n;
  n.addInterface(1, physical(10, 1, 1));
  n.addInterface(9, teredo(9));
  n.addRoute(1, "::/0", "fe80::1", 0);
  n.addRoute(9, "::/0", "2001:0:c000:250::1", 0);
  scopedIPHelperOps scope(n.ops());
  auto routes = getDefaultRoutesV6();
  ASSERT_TRUE(routes.ok()) << routes.error().message();
  ASSERT_EQ(routes->size(), 2u);

  // Captures afresh on each call, so the same lambda follows the network through the steps.
  auto verifyMessage = [] { return verifyNoIPv6DefaultRoutes().message(); };
  const std::string remains =
      "IPv6 default-route barrier postcondition failed: an active ::/0 "
      "remains";
  EXPECT_EQ(verifyMessage(), remains) << "route and open gate";
  for (const auto& r : *routes) {
    if (isTeredoBarrier(r)) continue;
    EXPECT_FALSE(blockIPv6Route(r));
  }
  EXPECT_EQ(verifyMessage(), remains) << "the gate is still open";
  // The text says that IPv6 could not be blocked while removing the original route. Only this
  // prefix is matched; the cause after it is left open.
  EXPECT_THAT(deleteIPv6DefaultRoute((*routes)[1]).message(),
              HasSubstr("не удалось заблокировать IPv6 (убрать исходный маршрут): "));
  for (const auto& r : *routes)
    if (isTeredoBarrier(r)) {
      EXPECT_FALSE(blockIPv6Route(r));
    }
  // The fake keeps the Teredo row; the capture passes over a closed gate.
  EXPECT_TRUE(n.ipInterfaces[9].DisableDefaultRoutes);
  EXPECT_FALSE(verifyNoIPv6DefaultRoutes());

  n.addInterface(5, untrusted());
  n.addRoute(5, "::/0", "fe80::5", 0);
  // An unverified adapter stops the capture, and an unfinished capture does not count as proof
  // that no route is left. The message therefore differs from the one for a remaining route.
  EXPECT_THAT(verifyMessage(), HasSubstr("verify IPv6 default-route barrier: "));
  EXPECT_FALSE(verifyNoIPv6DefaultRoutesExcept(5)) << "the tunnel's own route is left to it";

  defaultRouteV6 odd = plain(1, "fe80::1", 0, 1);
  odd.barrierKind = "netsh";
  EXPECT_EQ(blockIPv6Route(odd).message(), "unsupported IPv6 default-route barrier kind \"netsh\"");
}

TEST_F(IPv6Barrier, GoneInterfacesAndExistingRoutes) {
  fakeNetwork n;
  n.addInterface(1, physical(10, 1, 1));
  scopedIPHelperOps scope(n.ops());
  auto present = scopedLeakInterfaceGone(1);
  ASSERT_TRUE(present.ok());
  EXPECT_FALSE(*present);
  auto gone = scopedLeakInterfaceGone(2);
  ASSERT_TRUE(gone.ok());
  EXPECT_TRUE(*gone);
  // Installed after the two reads above, and the next read of interface 1 is the one that fails.
  n.fault = nctest::failNth("ifRow", 1, base::winError(5));
  auto unknown = scopedLeakInterfaceGone(1);
  EXPECT_FALSE(unknown.ok());
  // The result carries an error and a value together: the value says not gone, so a caller that
  // looks at it alone does not take an unreadable interface for a removed one.
  EXPECT_TRUE(unknown.hasValue() && !*unknown);

  EXPECT_TRUE(routeAlreadyExists(base::winError(5010)));
  // Wrapping with %w keeps the code reachable, so added context does not hide that the route
  // exists.
  EXPECT_TRUE(routeAlreadyExists(base::errorf("create: %w", base::winError(5010))));
  EXPECT_FALSE(routeAlreadyExists(base::winError(5)));
  EXPECT_FALSE(routeAlreadyExists(base::Error()));
}

}  // namespace
