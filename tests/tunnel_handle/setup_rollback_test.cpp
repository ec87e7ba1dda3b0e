// The undo runner, the close after a failed start, and the leak rollback
// gated on the proven release of the tunnel interface's policy.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "teardown_env.h"
#include "vpn/client/cmd/tessaline/tunnel/setup_rollback_windows.h"

namespace tuntest {
namespace {

using ::testing::ElementsAre;

// Tests how a tunnel start that failed part way is undone. Undo actions sit in a list that the
// runner calls from last to first, joining their errors. The gated rollback builds on that order:
// it takes the interface's configuration away, runs the caller's own undo actions, verifies that
// the policy is released, and only then lets the leak plan restore the physical network. A call
// log shared by the fakes shows which steps ran and in what order.
class SetupRollback : public teardownTest {};

TEST_F(SetupRollback, RunnerRunsEveryActionNewestFirst) {
  EXPECT_FALSE(runTunnelSetupRollbacks({}));
  std::vector<int> ran;
  const base::Error first = base::newError("first registered");
  const base::Error last = base::newError("last registered");
  base::Error err = runTunnelSetupRollbacks({
      [&] {
        ran.push_back(1);
        return first;
      },
      [&] {
        ran.push_back(2);
        return base::Error();
      },
      [&] {
        ran.push_back(3);
        return last;
      },
  });
  EXPECT_THAT(ran, ElementsAre(3, 2, 1));
  // A failing action does not stop the ones registered before it. The errors are joined in the
  // order the actions ran, 3 before 1, and the empty result of 2 adds no line.
  EXPECT_EQ(err.message(), "last registered\nfirst registered");
  EXPECT_TRUE(base::is(err, first));
  EXPECT_TRUE(base::is(err, last));
}

TEST_F(SetupRollback, RecordedCleanupMarksTheSetupErrorIncomplete) {
  const base::Error setup = base::newError("device failed");
  base::Error err = setup;
  // An empty cleanup error leaves the setup error as it was. A real one is merged into it in
  // place, so both causes and the incomplete mark can be found.
  recordTunnelSetupCleanup(err, {});
  EXPECT_EQ(err, setup);
  recordTunnelSetupCleanup(err, base::newError("route stays"));
  EXPECT_TRUE(base::is(err, setup));
  EXPECT_TRUE(base::is(err, errTunnelCleanupIncomplete));
  EXPECT_TRUE(contains(err, "route stays"));
}

TEST_F(SetupRollback, CloseAfterFailedStart) {
  int calls = 0;
  auto close = [&] {
    ++calls;
    return base::Error();
  };
  // Without a start error the close is not called, since it would take down a tunnel that did
  // start.
  EXPECT_FALSE(closeAfterFailedTunnelStart({}, "amneziawg-device", close));
  EXPECT_EQ(calls, 0);

  const base::Error start = base::newError("start failed");
  EXPECT_EQ(closeAfterFailedTunnelStart(start, "amneziawg-device", nullptr), start);
  EXPECT_EQ(closeAfterFailedTunnelStart(start, "amneziawg-device", close), start);
  EXPECT_EQ(calls, 1);

  limits({std::chrono::milliseconds(30), kGenerous.releaseTimeout});
  auto hold = std::make_shared<gate>();
  // The close waits at the gate past the 30 ms limit. The gate is captured by value because the
  // close goes on after the call has returned.
  base::Error blocked = closeAfterFailedTunnelStart(start, "amneziawg-device", [hold] {
    hold->pass();
    return base::Error();
  });
  EXPECT_TRUE(base::is(blocked, start));
  EXPECT_TRUE(base::is(blocked, errTunnelCleanupIncomplete));
  EXPECT_TRUE(contains(blocked,
                       "закрытие amneziawg-device после ошибки запуска: закрытие "
                       "amneziawg-device after failed start не подтверждено за 30ms"))
      << blocked.message();
  EXPECT_TRUE(logged("component=amneziawg-device after failed start timeout=30ms"));
  hold->open();
  ASSERT_TRUE(hold->waitPassed(1));
}

// A leak plan whose rollback is counted.
struct fakePlan : nativeLeakRollbackPlan {
  explicit fakePlan(std::shared_ptr<callLog> log, base::Error err = {})
      : log(std::move(log)), err(std::move(err)) {}
  base::Error RollbackChecked() override {
    log->add("plan-rollback");
    return err;
  }
  std::shared_ptr<callLog> log;
  base::Error err;
};

TEST_F(SetupRollback, GatedRollbackCases) {
  const base::Error deconfigureFailed = base::newError("address stays");
  const base::Error planFailed = base::newError("dns not back");
  struct row {
    const char* name;
    base::Error deconfigure;
    bool released;
    base::Error plan;
    std::vector<std::string> calls;
    std::vector<base::Error> inResult;
    bool incomplete;
  };
  // The proof of release decides. Once it and the plan's rollback succeed, an earlier
  // deconfiguration error is dropped; without the proof the plan is not run and the result is
  // marked incomplete. When the plan itself fails, the deconfiguration error comes back beside the
  // plan's, without the mark.
  const row rows[] = {
      {"all proven",
       {},
       true,
       {},
       {"deconfigure", "device-undo", "verify", "plan-rollback"},
       {},
       false},
      {"deconfiguration failed, release and rollback proven",
       deconfigureFailed,
       true,
       {},
       {"deconfigure", "device-undo", "verify", "plan-rollback"},
       {},
       false},
      {"release not verified", {}, false, {}, {"deconfigure", "device-undo", "verify"}, {}, true},
      {"plan rollback fails",
       deconfigureFailed,
       true,
       planFailed,
       {"deconfigure", "device-undo", "verify", "plan-rollback"},
       {planFailed, deconfigureFailed},
       false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    auto log = std::make_shared<callLog>();
    gatedRollbackOps ops;
    ops.interfaceAlias = [](interfaceLUID) -> base::Result<std::string> {
      return std::string("TessalineTunnel");
    };
    ops.deconfigureInterface = [&](interfaceLUID luid) {
      EXPECT_EQ(luid, 77u);
      log->add("deconfigure");
      return r.deconfigure;
    };
    ops.verifyReleased = [&](interfaceLUID, const std::string& name) {
      EXPECT_EQ(name, "TessalineTunnel");
      log->add("verify");
      return r.released ? releaseOutcome{true, {}}
                        : releaseOutcome{
                              false, base::errorf("%w: not released", errTunnelCleanupIncomplete)};
    };
    undoList own{[&] {
      log->add("device-undo");
      return base::Error();
    }};
    // The runner starts from the end of the list, so for the expected call order the
    // deconfiguration has to sit behind the caller's own actions, and the verification with the
    // plan's rollback in front of them.
    auto list =
        prependGatedNativeLeakRollback(own, std::make_shared<fakePlan>(log, r.plan), 77, ops);
    base::Error err = runTunnelSetupRollbacks(list);
    EXPECT_EQ(log->calls(), r.calls);
    EXPECT_EQ(base::is(err, errTunnelCleanupIncomplete), r.incomplete) << err.message();
    for (const base::Error& e : r.inResult) EXPECT_TRUE(base::is(err, e)) << err.message();
    // A row that expects neither a listed error nor the mark must give an empty result, which the
    // checks above would not show on their own.
    if (r.inResult.empty() && !r.incomplete) {
      EXPECT_FALSE(err) << err.message();
    }
    if (!r.released) {
      EXPECT_TRUE(
          logged("native setup rollback retained physical barriers; interface_luid=77 "
                 "reason=policy_release_unverified"));
    }
  }
}

// An absent operation is an error, yet the restore still depends on the proof alone: without a
// cleanup the verifier can confirm the release and the restore runs, without a verifier it does
// not.
TEST_F(SetupRollback, MissingOperationsAreNeverSuccess) {
  struct row {
    const char* name;
    nativeSetupRollbackOps ops;
    const char* text;
    bool planRuns;
  };
  auto log = std::make_shared<callLog>();
  auto cleanup = [] { return base::Error(); };
  auto verified = [] { return releaseOutcome{true, {}}; };
  auto restore = [log] {
    log->add("restore");
    return base::Error();
  };
  const row rows[] = {
      {"no cleanup",
       {nullptr, verified, restore},
       "native setup managed-policy cleanup is unavailable",
       true},
      {"no verifier",
       {cleanup, nullptr, restore},
       "native setup policy-release verifier is unavailable",
       false},
      {"no restore",
       {cleanup, verified, nullptr},
       "native setup physical rollback is unavailable",
       false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // The rows share one log, so the count is taken as a difference.
    const int before = log->count("restore");
    base::Error err = runTunnelSetupRollbacks(nativeSetupRollbackActions({}, 77, r.ops));
    EXPECT_TRUE(base::is(err, errTunnelCleanupIncomplete)) << err.message();
    EXPECT_TRUE(contains(err, r.text)) << err.message();
    EXPECT_EQ(log->count("restore") - before, r.planRuns ? 1 : 0);
  }
}

TEST_F(SetupRollback, UnmanagedAliasIsNotHandedToTheDisable) {
  // A value the rollback would not pass, so the check below can tell an empty name from a verifier
  // that was not called.
  std::string seenName = "unset";
  gatedRollbackOps ops;
  // The LUID resolves to an adapter name that is not the tunnel's. The release is still verified,
  // but with an empty name, so that the other adapter is not named for a disable.
  ops.interfaceAlias = [](interfaceLUID) -> base::Result<std::string> {
    return std::string("Ethernet 2");
  };
  ops.deconfigureInterface = [](interfaceLUID) { return base::Error(); };
  ops.verifyReleased = [&](interfaceLUID, const std::string& name) {
    seenName = name;
    return releaseOutcome{true, {}};
  };
  auto log = std::make_shared<callLog>();
  ASSERT_FALSE(runTunnelSetupRollbacks(
      prependGatedNativeLeakRollback({}, std::make_shared<fakePlan>(log), 77, ops)));
  EXPECT_EQ(seenName, "");
}

}  // namespace
}  // namespace tuntest
