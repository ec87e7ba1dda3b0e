// The client's stop of a worker, against workers played by script, and the
// stronger stop that repairs through the elevated recovery.
#include <gtest/gtest.h>

#include <chrono>

#include "base/format.h"
#include "platform/winsim/sim_control.h"
#include "scripted_worker.h"
#include "vpn/client/cmd/tessaline/common/local_files.h"
#include "vpn/client/cmd/tessaline/worker/recovery_launch_windows.h"
#include "vpn/client/cmd/tessaline/worker/worker_retry_stop_windows.h"

namespace tessaline {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Checks how a worker is stopped when the first stop succeeds or fails, and how a second, stronger
// stop decides whether elevated recovery is needed. The scripted tests create the worker's files,
// start a child that publishes statuses, wait with reached() for a known point and then call the
// stop. Child and stop share the status file and the run marker: deleting the marker lets a script
// pass its await-marker-gone step. Limits run on clock_, which must watch the current child and
// know whether it lingers. The remaining tests check time limits, budget shares and error texts
// directly.
class WorkerStop : public testing::scriptedWorkerFixture {};

// The marker must be gone after each row, whatever the worker did. A clean stop needs both a down
// status and the end of the process; either one alone gives an error.
TEST_F(WorkerStop, OutcomesOfTheStop) {
  struct row {
    const char* name;
    std::vector<std::string> script;
    // Status the script reaches before the stop; empty: the script's end.
    std::string before;
    bool lingering;
    // Empty for a clean stop.
    std::string want;
  };
  // The two killed rows differ in the status their errors quote: one child left "up: node" in its
  // file, the other died before writing any, so its text says that no status was received.
  const std::vector<row> rows = {
      {"down, then the end",
       {"status=up: node", "await-marker-gone", "status=down", "end"},
       "up: node",
       false,
       ""},
      {"down-error with no detail",
       {"status=up: node", "await-marker-gone", "status=down-error: ", "end"},
       "up: node",
       false,
       "VPN-worker не завершил очистку сетевых маршрутов и адаптера: worker сообщил об ошибке "
       "очистки"},
      {"killed after up",
       {"status=up: node", "die"},
       "",
       false,
       "VPN-worker не подтвердил освобождение маршрутов и адаптера за 20s (последний статус: up: "
       "node); обновление и новое подключение не запущены"},
      {"killed before any status",
       {"die"},
       "",
       false,
       "VPN-worker не подтвердил освобождение маршрутов и адаптера за 20s (последний статус: "
       "статус не получен); обновление и новое подключение не запущены"},
      {"down, but the process stays",
       {"status=up: node", "await-marker-gone", "status=down", "linger"},
       "up: node",
       true,
       "VPN-worker подтвердил down, но его процесс не завершился за 20s"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    tunnelWorker t = newTunnel();
    play(t, r.script);
    // Stopping earlier would race with the child: the marker could vanish before "up: node" is
    // published, and the status quoted in an error would no longer be certain.
    ASSERT_TRUE(reached(t, r.before));
    // Set for each row because clock_ outlives the row. With true, a process wait polls once and
    // moves the clock by the whole limit, so 20 s pass without real waiting.
    clock_.lingering = r.lingering;
    auto start = clock_.now;
    base::Error err = Stop(t, clock_.clock());
    // A stall means that a pause saw neither a signal nor the child's end for a real minute, so
    // the outcome would come from a stuck script.
    EXPECT_FALSE(clock_.stalled);
    EXPECT_FALSE(exists(t.runMarkerPath));
    if (r.want.empty()) {
      EXPECT_FALSE(err) << err.message();
      for (const auto& p : tunnelEvidencePaths(t)) EXPECT_FALSE(exists(p)) << p;
      EXPECT_FALSE(t.workerProcess.ok());
      continue;
    }
    EXPECT_EQ(err.message(), r.want);
    // Evidence for the stronger stop.
    for (const auto& p : {t.statsPath, t.speedRequestPath, t.speedResultPath}) {
      EXPECT_TRUE(exists(p)) << p;
    }
    if (r.before.empty()) {
      // The elapsed time is virtual. A dead child can publish nothing more, yet the stop spends
      // its full 20 s before giving up: the process's end does not confirm that routes were
      // released.
      EXPECT_GE(clock_.now - start, 20s);
    }
    // A worker that reported its failed clean-up is awaited, its handle closed.
    if (r.want.starts_with("VPN-worker не завершил")) {
      EXPECT_FALSE(t.workerProcess.ok());
    }
  }
}

TEST(StopLimits, ShutdownAndProcessWaitsAtTheirEdges) {
  // No time at all reads nothing.
  EXPECT_EQ(waitForWorkerShutdown("unused", 0ns).message(),
            "VPN-worker не подтвердил освобождение маршрутов и адаптера за 0s (последний статус: "
            "статус не получен); обновление и новое подключение не запущены");
  // No process: nothing to wait for.
  tunnelWorker none;
  EXPECT_FALSE(waitForWorkerProcessExit(none, 1s));
  // The process wait's limit: whole milliseconds, at least 1, below INFINITE.
  struct row {
    std::chrono::nanoseconds limit;
    win::DWORD ms;
  };
  // Fractions are cut and the result is held between the two bounds: 999us would become 0 and is
  // raised to 1, as is the negative limit. 60 days are 5,184,000,000 ms, more than a DWORD holds,
  // so they become 0xFFFFFFFE; 0xFFFFFFFF is INFINITE and would never time out.
  const row rows[] = {
      {-5s, 1}, {999us, 1}, {1500ms, 1500}, {std::chrono::hours(24 * 60), 0xFFFFFFFE}};
  for (const row& r : rows) {
    testing::virtualClock clock;
    clock.lingering = true;
    tunnelWorker t;
    // The test's own process is certain to be running, so the wait can end only by timeout and no
    // child is needed.
    t.workerProcess = win::uniqueHandle(
        win::OpenProcess(win::PROCESS_ALL_ACCESS, win::FALSE, win::GetCurrentProcessId()));
    ASSERT_TRUE(t.workerProcess.ok());
    base::Error err = waitForWorkerProcessExit(t, r.limit, clock.clock());
    ASSERT_EQ(clock.processWaits.size(), 1u);
    EXPECT_EQ(clock.processWaits[0], r.ms);
    EXPECT_TRUE(err);
    // A timeout leaves the handle open, so the caller can still wait for the same process later.
    EXPECT_TRUE(t.workerProcess.ok());
  }
}

// Lock and clean-up together stay below the budget in the accepted rows: 18 s gives 13,000 + 4,000
// ms and leaves 1 s, 8 s gives 5,400 + 1,800 and leaves 800 ms, 4 ms gives 2 + 1 and leaves 1 ms.
TEST(RecoveryBudget, Split) {
  struct row {
    std::chrono::nanoseconds budget;
    int64_t lockMs, cleanupMs;
    // Null means that the split succeeds. For a refused row the two shares are not checked, and
    // the text shows whole milliseconds, so 3900us reads as 3ms.
    const char* refused;
  };
  const row rows[] = {
      {18s, 13000, 4000, nullptr},
      {8s, 5400, 1800, nullptr},
      {4ms, 2, 1, nullptr},
      {3900us, 0, 0, "недостаточно времени на аварийное восстановление VPN: 3ms"},
      {0ns, 0, 0, "недостаточно времени на аварийное восстановление VPN: 0s"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(base::durationString(r.budget));
    auto got = splitTunnelRecoveryBudget(r.budget);
    if (r.refused) {
      EXPECT_EQ(got.error().message(), r.refused);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->lock.count(), r.lockMs);
    EXPECT_EQ(got->cleanup.count(), r.cleanupMs);
  }
}

TEST_F(WorkerStop, EvidenceOfTheStatusRead) {
  fs::create_directories(root_ / "a-folder");
  // Reading a folder as a file gives a genuine read error that is not "not found", which the
  // missing and unreadable rows need to tell apart.
  base::Error unreadable = readWholeFile((root_ / "a-folder").string()).error();
  ASSERT_TRUE(unreadable);
  ASSERT_FALSE(isNotExist(unreadable));
  struct row {
    std::string status;
    // An empty status has three meanings, and this error separates them: file not found is
    // "missing", another error is "unreadable", and no error is "empty".
    base::Error readError;
    const char* want;
    // The short state is the part of the status before the colon, so "up: node" gives "up", while
    // "stopping" has no colon and stays whole.
    const char* state;
  };
  const row rows[] = {
      {"", base::winError(win::ERROR_FILE_NOT_FOUND),
       "отсутствует подтверждение завершения предыдущего VPN-worker", "missing"},
      {"", unreadable, nullptr, "unreadable"},
      {"", {}, "предыдущий VPN-worker не оставил подтверждение завершения", "empty"},
      {"down-error:",
       {},
       "предыдущее отключение VPN завершилось ошибкой: worker сообщил об ошибке очистки",
       "down-error"},
      {"down-error: маршрут остался",
       {},
       "предыдущее отключение VPN завершилось ошибкой: маршрут остался",
       "down-error"},
      {"up: node", {}, "предыдущий VPN-worker не подтвердил завершение (статус: up: node)", "up"},
      {"stopping",
       {},
       "предыдущий VPN-worker не подтвердил завершение (статус: stopping)",
       "stopping"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.state);
    base::Error err = retryStopEvidenceError(r.status, r.readError);
    if (r.want) {
      EXPECT_EQ(err.message(), r.want);
    } else {
      // The wrapped error's own text comes from the platform, so only the fixed beginning is
      // compared and the cause is looked up in the error chain.
      EXPECT_TRUE(base::is(err, r.readError));
      EXPECT_TRUE(err.message().starts_with(
          "не удалось прочитать подтверждение завершения предыдущего VPN-worker: "));
    }
    EXPECT_EQ(retryStopEvidenceState(r.status, r.readError), r.state);
  }
}

TEST_F(WorkerStop, StrongerStopFindingDownNeedsNoRecovery) {
  tunnelWorker t = newTunnel();
  play(t, {"status=up: node", "await-marker-gone", "status=down", "end"});
  ASSERT_TRUE(reached(t, "up: node"));
  // The first stop's request went out, and the worker has confirmed since.
  fs::remove(t.runMarkerPath);
  // Waiting for the script's end ensures that down is on disk and the process is gone before the
  // stronger stop looks at either.
  ASSERT_TRUE(reached(t, ""));
  int launches = 0;
  // The counter is cumulative, so the test compares it with its value before the call instead of
  // with zero.
  uint64_t prompts = winsim::sim::uacPromptsShown();
  base::Error err =
      retryStopWithRecoveryOwned(&t, 20s, nullptr, clock_.clock(),
                                 [&](const std::string&, std::chrono::nanoseconds, win::HWND) {
                                   ++launches;
                                   return base::Error();
                                 });
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(launches, 0);
  EXPECT_EQ(winsim::sim::uacPromptsShown(), prompts);
  for (const auto& p : tunnelEvidencePaths(t)) EXPECT_FALSE(exists(p)) << p;
  EXPECT_FALSE(t.workerProcess.ok());
}

TEST_F(WorkerStop, StrongerStopWithoutDownStartsTheRecovery) {
  tunnelWorker t = newTunnel();
  play(t, {"status=up: node", "linger"});
  ASSERT_TRUE(reached(t, "up: node"));
  clock_.lingering = true;
  // The refusal makes the elevated launch fail with ERROR_CANCELLED, so the recovery itself does
  // not run and the test can check what is left after a failed attempt.
  ASSERT_FALSE(winsim::sim::setUacAnswer(winsim::sim::UacAnswer::refuse));
  std::vector<std::string> started;
  elevatedLaunchOps ops = hostElevatedLaunchOps();
  ops.shellExecuteElevatedOwned = [&](const std::string& file, const std::string& params,
                                      win::HWND owner) {
    started.push_back(params);
    // Fresh host operations are used for the forwarded call, because calling through ops would
    // enter this same lambda again.
    return hostElevatedLaunchOps().shellExecuteElevatedOwned(file, params, owner);
  };
  auto workerClock = clock_.clock();
  uint64_t prompts = winsim::sim::uacPromptsShown();
  base::Error err = retryStopWithRecoveryOwned(
      &t, 20s, nullptr, workerClock,
      [&](const std::string& folder, std::chrono::nanoseconds budget, win::HWND owner) {
        return launchElevatedTunnelRecoveryOwned(folder, budget, owner, ops, workerClock);
      });
  EXPECT_EQ(winsim::sim::uacPromptsShown(), prompts + 1);
  ASSERT_EQ(started.size(), 1u);
  // The 20 s limit leaves 18 s for the recovery, which splitTunnelRecoveryBudget divides into
  // 13,000 ms for the lock and 4,000 ms for the clean-up.
  EXPECT_NE(started[0].find(" -recovery-lock-timeout-ms 13000 -recovery-cleanup-timeout-ms 4000"),
            std::string::npos)
      << started[0];
  EXPECT_TRUE(started[0].starts_with("-tunnel-recovery \"" + runFolder_ + "\" -status \"" +
                                     runFolder_ + "/recovery-status-"))
      << started[0];
  std::string msg = err.message();
  // Two errors are joined by a line break: first why the old worker counts as unconfirmed, then
  // why the recovery failed.
  EXPECT_TRUE(
      msg.starts_with("предыдущий VPN-worker не подтвердил завершение (статус: up: node)\n"
                      "аварийное восстановление VPN не завершено: запрос UAC отменён "
                      "пользователем: "))
      << msg;
  EXPECT_TRUE(base::is(err, base::winError(win::ERROR_CANCELLED)));
  EXPECT_TRUE(logged("manual disconnect retry requires bounded recovery; state=up timeout=18s"));
  for (const auto& p : tunnelEvidencePaths(t)) EXPECT_TRUE(exists(p)) << p;
  // A refused prompt gives up neither the files nor the handle, so a further attempt still has the
  // worker's state to go by.
  EXPECT_TRUE(t.workerProcess.ok());
}

TEST_F(WorkerStop, StrongerStopRefusals) {
  EXPECT_EQ(retryStopWithRecoveryOwned(nullptr, 20s, nullptr).message(),
            "невозможно повторить отключение отсутствующего VPN-туннеля");
  tunnelWorker t = newTunnel();
  EXPECT_EQ(retryStopWithRecoveryOwned(&t, 0ns, nullptr).message(),
            "недостаточно времени для повторного отключения VPN: 0s");
  // 4 ms left gives the recovery 3.6 ms: below its least budget, nothing starts.
  int launches = 0;
  base::Error err =
      retryStopWithRecoveryOwned(&t, 4ms, nullptr, clock_.clock(),
                                 [&](const std::string&, std::chrono::nanoseconds, win::HWND) {
                                   ++launches;
                                   return base::Error();
                                 });
  EXPECT_EQ(err.message(),
            "отсутствует подтверждение завершения предыдущего VPN-worker\n"
            "недостаточно времени для аварийного восстановления VPN: 4ms");
  EXPECT_EQ(launches, 0);
  // The stop request does not depend on the recovery: the marker is gone even though the time left
  // was too short to launch anything.
  EXPECT_FALSE(exists(t.runMarkerPath));
}

}  // namespace
}  // namespace tessaline
