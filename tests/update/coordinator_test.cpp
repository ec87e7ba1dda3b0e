// The update check coordinator's leases.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "vpn/client/cmd/tessaline/update/update_check_coordinator.h"

namespace tessaline {
namespace {

// Drives updateCheckCoordinator through begin, mutate, complete, stop and start, and checks which
// leases it still honours. A lease carries a context, which ends with the check, and a generation,
// by which a stale lease is told from the current one. This helper is the mutation body in several
// tests: its flag shows whether the coordinator really ran it, and the empty error it returns
// reads as false, which means success.
base::Error ran(bool& flag) {
  flag = true;
  return base::Error();
}

TEST(UpdateCheckCoordinator, OneCheckAtATimeAndNoneWhileBusyOrStopped) {
  updateCheckCoordinator c;
  auto [lease, admitted] = c.begin(false);
  ASSERT_TRUE(admitted);
  EXPECT_FALSE(c.begin(false).second) << "a second check while one runs";
  EXPECT_TRUE(c.complete(lease));
  // The earlier check is complete by now, so the busy argument is the only ground for this
  // refusal.
  EXPECT_FALSE(c.begin(true).second) << "busy";
  EXPECT_TRUE(c.begin(false).second);
  c.stop();
  EXPECT_FALSE(c.begin(false).second) << "stopped";
  c.start();
  EXPECT_TRUE(c.begin(false).second) << "started again";
}

TEST(UpdateCheckCoordinator, MutateOnlyUnderTheCurrentLiveLease) {
  updateCheckCoordinator c;
  auto [lease, admitted] = c.begin(false);
  ASSERT_TRUE(admitted);
  bool did = false;
  EXPECT_FALSE(c.mutate(lease, [&] { return ran(did); }));
  EXPECT_TRUE(did);

  EXPECT_TRUE(c.complete(lease));
  EXPECT_TRUE(lease.ctx->done()) << "complete ends the lease's context";
  did = false;
  // The refusal comes back as a cancellation error, and the body must not have run at all.
  EXPECT_TRUE(base::is(c.mutate(lease, [&] { return ran(did); }), base::errCanceled()));
  EXPECT_FALSE(did);
  EXPECT_TRUE(c.canApply(lease)) << "a completed lease stays applicable until the next begin";
  EXPECT_TRUE(c.begin(false).second);
  EXPECT_FALSE(c.canApply(lease));
}

TEST(UpdateCheckCoordinator, StartCancelsTheRunningCheck) {
  updateCheckCoordinator c;
  auto [lease, admitted] = c.begin(false);
  ASSERT_TRUE(admitted);
  // No stop came before; start alone is enough to cancel a running check and make its lease stale.
  c.start();
  EXPECT_TRUE(lease.ctx->done());
  bool did = false;
  EXPECT_TRUE(base::is(c.mutate(lease, [&] { return ran(did); }), base::errCanceled()));
  EXPECT_FALSE(did);
  EXPECT_FALSE(c.complete(lease));
  EXPECT_FALSE(c.canApply(lease));
}

TEST(UpdateCheckCoordinator, StaleCompleteLeavesTheNewerCheckAlone) {
  updateCheckCoordinator c;
  auto first = c.begin(false).first;
  c.start();
  auto [second, admitted] = c.begin(false);
  ASSERT_TRUE(admitted);
  // The first lease is out of date, so completing it reports false and must not end the context of
  // the second.
  EXPECT_FALSE(c.complete(first));
  EXPECT_FALSE(second.ctx->done());
  bool did = false;
  EXPECT_FALSE(c.mutate(second, [&] { return ran(did); }));
  EXPECT_TRUE(did);
}

TEST(UpdateCheckCoordinator, StopTwiceAdvancesTwice) {
  updateCheckCoordinator c;
  auto lease = c.begin(false).first;
  c.stop();
  c.stop();
  EXPECT_FALSE(c.canApply(lease));
  EXPECT_FALSE(c.complete(lease));
  c.start();
  auto [next, admitted] = c.begin(false);
  ASSERT_TRUE(admitted);
  // Two stops, one start and one begin each advance the generation, hence at least 4. With a first
  // lease at generation 1, the next would be 5 or more.
  EXPECT_GE(next.generation, lease.generation + 4);
}

// A stop that comes while a mutation runs waits for it; one that came first
// refuses it: a stopped check never moves a file afterwards.
TEST(UpdateCheckCoordinator, StopAndMutateNeverInterleave) {
  // The overlap depends on thread timing, so 200 rounds of 50 mutations give it up to 10,000
  // chances to show.
  for (int round = 0; round < 200; ++round) {
    updateCheckCoordinator c;
    auto lease = c.begin(false).first;
    std::atomic<bool> stopped{false};
    std::atomic<int> afterStop{0};
    std::thread mutator([&] {
      for (int i = 0; i < 50; ++i) {
        (void)c.mutate(lease, [&] {
          // The flag is set only after stop() has returned, so a body that sees it true was
          // running after the stop.
          if (stopped.load()) afterStop.fetch_add(1);
          return base::Error();
        });
      }
    });
    c.stop();
    stopped.store(true);
    mutator.join();
    EXPECT_EQ(afterStop.load(), 0);
  }
}

}  // namespace
}  // namespace tessaline
