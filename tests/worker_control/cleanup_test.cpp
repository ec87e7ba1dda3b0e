/*
 * Exercises the runners that bound and order a recovery clean-up, the repair of the leak-state
 * file, and the naming of speed-test files after a statistics path. The clean-up tests pass
 * lambdas as the work and judge the outcome by the returned error and by flags the lambdas set.
 * The leak-state test writes real files, so it alone needs the host fixture, and its steps reuse
 * one path and depend on their order.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include "control_fixture.h"
#include "vpn/client/cmd/tessaline/leak/leak_recovery_windows.h"
#include "vpn/client/cmd/tessaline/speedtest/speed_test_paths.h"
#include "vpn/client/cmd/tessaline/worker/recovery_cleanup_windows.h"
#include "vpn/client/cmd/tessaline/worker/run_folder_windows.h"

namespace tessaline {
namespace {

using namespace std::chrono_literals;

TEST(RecoveryCleanup, BoundedGivesUpOnTheDeadlineAndLeavesTheCleanUpRunning) {
  // Both promises are shared and captured by value, because the clean-up outlives the call and
  // still touches them after it has returned.
  auto gate = std::make_shared<std::promise<void>>();
  auto finished = std::make_shared<std::promise<void>>();
  auto [ctx, cancel] = base::withTimeout(base::background(), 20ms);
  auto [err, completed] = boundedTunnelRecoveryCleanup(ctx, [gate, finished](const auto&) {
    gate->get_future().wait();
    finished->set_value();
    return base::newError("late");
  });
  EXPECT_FALSE(completed);
  EXPECT_TRUE(base::is(err, base::errDeadlineExceeded()));
  auto done = finished->get_future();
  // Not ready here proves the clean-up was still blocked when the call gave up. Opening the gate
  // then lets it run to its end before the test's.
  EXPECT_EQ(done.wait_for(0s), std::future_status::timeout);
  gate->set_value();
  done.wait();
  cancel();
}

// Its thread has ended too, thread-local state included: the process may
// exit right after.
TEST(RecoveryCleanup, BoundedReturnsTheCleanUpsOwnResultOnceItsThreadEnded) {
  // Static, since the destructor of a local struct cannot name an automatic variable of the test.
  static std::atomic<bool> threadEnded{false};
  // A slow thread exit: the call must wait for it, not race it.
  struct endMarker {
    ~endMarker() {
      std::this_thread::sleep_for(50ms);
      threadEnded = true;
    }
  };
  auto [ctx, cancel] = base::withTimeout(base::background(), 1h);
  auto [err, completed] = boundedTunnelRecoveryCleanup(ctx, [](const auto&) {
    thread_local endMarker marker;
    (void)&marker;
    return base::newError("sweep failed");
  });
  EXPECT_TRUE(completed);
  EXPECT_EQ(err.message(), "sweep failed");
  // The marker is destroyed after the lambda has returned and sets the flag only 50 ms later, so a
  // call that came back on the result alone would read false here.
  EXPECT_TRUE(threadEnded.load());
  cancel();
}

TEST(RecoveryCleanup, OrderedStopsAtTheFirstFailure) {
  struct row {
    const char* name;
    bool sweepFails;
    bool cancelDuringSweep;
    const char* want;
    bool recovered;
  };
  const row rows[] = {
      {"both run", false, false, "leak", true},
      {"sweep fails", true, false, "sweep", false},
      {"context ends during the sweep", false, true, "context canceled", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    auto cancellable = base::withCancel(base::background());
    const auto& ctx = cancellable.first;
    const auto& cancel = cancellable.second;
    bool recovered = false;
    base::Error err = orderedTunnelRecoveryCleanup(
        ctx,
        [&](const base::ContextPtr&) {
          // The sweep itself succeeds in this row, so only the ended context can keep the leak
          // step from running.
          if (r.cancelDuringSweep) cancel();
          return r.sweepFails ? base::newError("sweep") : base::Error();
        },
        [&] {
          recovered = true;
          return base::newError("leak");
        });
    EXPECT_EQ(err.message(), r.want);
    EXPECT_EQ(recovered, r.recovered);
    cancel();
  }
}

class LeakStateRecovery : public testing::hostFixture {};

TEST_F(LeakStateRecovery, NoFileIsSuccessADamagedFileIsKeptAnEmptyRecordGoes) {
  std::string folder = *runDir();
  EXPECT_FALSE(recoverLeakState(folder));
  std::string path = runFolderFile(folder, leakStateFileName);
  std::ofstream(path) << "{";
  EXPECT_TRUE(recoverLeakState(folder));
  EXPECT_TRUE(testing::fs::exists(path));
  // Opening the file again truncates it, so the lone brace is gone and the record is valid but
  // empty.
  std::ofstream(path) << "{}";
  EXPECT_FALSE(recoverLeakState(folder));
  EXPECT_FALSE(testing::fs::exists(path));
}

TEST(WorkerSpeedTestPaths, NamesFollowTheStatisticsFile) {
  struct row {
    const char* stats;
    const char* request;  // empty: refused with this error
    const char* error;
  };
  const row rows[] = {
      {"/run/stats-g1.txt", "/run/speed-request-g1.json", ""},
      {"/run/status-g1.txt", "", "некорректный путь счётчиков VPN-worker"},
      {"/run/stats-g1.json", "", "некорректный путь счётчиков VPN-worker"},
      {"/run/stats-.txt", "", "некорректное поколение теста скорости"},
      {"/run/stats-a:b.txt", "", "некорректное поколение теста скорости"},
      {"/run/stats-a\\b.txt", "", "некорректное поколение теста скорости"},
  };
  for (const row& r : rows) {
    auto got = workerSpeedTestPaths(r.stats);
    if (*r.request) {
      ASSERT_TRUE(got.ok()) << r.stats;
      EXPECT_EQ(got->request, r.request);
      // The generation is the text between stats- and .txt, here g1. The expected result name is
      // fixed, so an accepted row with another generation would need a column for it.
      EXPECT_EQ(got->result, "/run/speed-result-g1.json");
    } else {
      ASSERT_FALSE(got.ok()) << r.stats;
      EXPECT_EQ(got.error().message(), r.error);
    }
  }
}

}  // namespace
}  // namespace tessaline
