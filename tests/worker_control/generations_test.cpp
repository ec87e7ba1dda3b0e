// Earlier worker generations and the legacy layout, judged from prepared run
// folders on a virtual clock.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <set>

#include "scripted_worker.h"
#include "vpn/client/cmd/tessaline/worker/worker_errors.h"
#include "vpn/client/cmd/tessaline/worker/worker_generations_windows.h"

namespace tessaline {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The two differ only in their hex part. Each is used as a file name suffix that ties a run,
// status and stats file to one worker generation.
const std::string G1 = "0123456789abcdef0123456789abcdef-4312";
const std::string G2 = "fedcba9876543210fedcba9876543210-4312";

class EarlierGenerations : public testing::scriptedWorkerFixture {
 protected:
  // Bare names in a set, so a whole folder compares with an expected list whatever order the
  // directory yields.
  std::set<std::string> filesIn(const std::string& folder) const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
    return out;
  }
  // Nanoseconds since the epoch, the unit of the virtual wall clock: 3 s and 5 ns give
  // 3'000'000'005. A failed stat is recorded as a test failure and yields 0.
  static int64_t mtimeNs(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  }
};

// Each row fills a folder, runs the coordination once and compares the result, the virtual time
// spent, the launcher's share of the limit and the files left. A run marker remains in no row:
// deleting it is the stop request, so it goes even when the repair fails or is handed on.
TEST_F(EarlierGenerations, PreparedRunFolders) {
  struct row {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    std::chrono::nanoseconds limit = 20s;
    bool withLauncher = false;
    const char* launcherFails = nullptr;
    // Expected: the error, or what is handed on (generations, legacy flag).
    const char* error = nullptr;
    // Handing on happens in the rows that need a repair but have no launcher; with one, the repair
    // is done within the call and the result is empty.
    bool handedOn = false;
    std::set<std::string> handedGenerations = {};
    std::chrono::nanoseconds waited = 0s;
    // What the launcher was given: the limit less the grace already spent, so 20s - 5s = 15s, or
    // the full 20s where no grace applies. The default of -1ns means it was not called, which a 0s
    // could not tell apart from a call with no time left.
    std::chrono::nanoseconds launcherLeft = -1ns;
    std::set<std::string> remaining = {};
    // Lines that must be present in the log; others may be there too.
    std::vector<std::string> logs = {};
  };
  // Omitted fields keep the defaults above, so the first row expects no wait, no launch and an
  // empty folder. Grace is spent only on a worker that is still up behind its marker. A status
  // without a marker or a down-error goes straight to repair, while down and error count as
  // finished and their files are deleted.
  const std::vector<row> rows = {
      {.name = "empty"},
      {.name = "confirmed ones go at once",
       .files = {{"run-" + G1, ""},
                 {"status-" + G1 + ".txt", "down\r\n"},
                 {"stats-" + G1 + ".txt", "rx=1\n"},
                 {"status-" + G2 + ".txt", "error: не удалось"}}},
      {.name = "still up behind its marker: grace, then handed on",
       .files = {{"run-" + G1, ""},
                 {"status-" + G1 + ".txt", "up: node"},
                 {"stats-" + G1 + ".txt", ""}},
       .handedOn = true,
       .handedGenerations = {G1},
       .waited = 5s,
       .remaining = {"status-" + G1 + ".txt", "stats-" + G1 + ".txt"},
       .logs = {"previous VPN-worker graceful teardown expired; recovery required; pending=1 "
                "grace=5s",
                "previous VPN-worker recovery delegated to tunnel worker; stale_workers=1 "
                "legacy=false behavior=single_uac"}},
      {.name = "still up behind its marker: grace, then launched",
       .files = {{"run-" + G1, ""},
                 {"status-" + G1 + ".txt", "up: node"},
                 {"stats-" + G1 + ".txt", ""}},
       .withLauncher = true,
       .waited = 5s,
       .launcherLeft = 15s},
      {.name = "launch fails: the files stay for the next attempt",
       .files = {{"run-" + G1, ""}, {"status-" + G1 + ".txt", "up: node"}},
       .withLauncher = true,
       .launcherFails = "запрос UAC отменён пользователем",
       .error = "аварийное восстановление VPN не завершено: запрос UAC отменён пользователем",
       .waited = 5s,
       .launcherLeft = 15s,
       .remaining = {"status-" + G1 + ".txt"}},
      {.name = "orphan status: no grace",
       .files = {{"status-" + G1 + ".txt", "up: node"}},
       .handedOn = true,
       .handedGenerations = {G1},
       .remaining = {"status-" + G1 + ".txt"},
       .logs = {"orphan VPN-worker state requires recovery; generation=" + G1 +
                " marker_present=false state=up age=42s"}},
      {.name = "down-error without detail",
       .files = {{"run-" + G1, ""}, {"status-" + G1 + ".txt", "down-error: "}},
       .handedOn = true,
       .handedGenerations = {G1},
       .remaining = {"status-" + G1 + ".txt"},
       .logs = {"previous VPN-worker requires recovery; generation=" + G1 +
                " marker_present=true state=down-error detail=worker сообщил об ошибке очистки"}},
      // The detail is longer than any short-string buffer, so a view left
      // over a freed copy shows as other bytes (and under ASan as a fault).
      {.name = "down-error with its detail, launched over",
       .files = {{"run-" + G1, ""},
                 {"status-" + G1 + ".txt",
                  "down-error:  очистка VPN-туннеля не завершена: маршрут 0.0.0.0/0 остался \r\n"}},
       .withLauncher = true,
       .launcherLeft = 20s,
       .logs = {"previous VPN-worker requires recovery; generation=" + G1 +
                " marker_present=true state=down-error detail=очистка VPN-туннеля не завершена: "
                "маршрут 0.0.0.0/0 остался"}},
      {.name = "no time for the repair",
       .files = {{"status-" + G1 + ".txt", ""}},
       .limit = 0s,
       .withLauncher = true,
       .error = "previous VPN-worker teardown timed out after 0s",
       .remaining = {"status-" + G1 + ".txt"},
       .logs = {"orphan VPN-worker state requires recovery; generation=" + G1 +
                " marker_present=false state=empty age=42s"}},
  };
  int n = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // A folder per row, as the rows share root_ and files kept by one would be judged as earlier
    // workers in the next.
    std::string folder = (root_ / ("folder-" + std::to_string(n++))).string();
    fs::create_directories(folder);
    for (const auto& [name, content] : r.files) std::ofstream(folder + "/" + name) << content;
    testing::virtualClock clock;
    // Sets the wall clock 42 s past the first file's modification time, which is where age=42s in
    // the expected log lines comes from. A row that checks an age must therefore list its status
    // file first.
    if (!r.files.empty()) clock.wall = mtimeNs(folder + "/" + r.files[0].first) + 42'000'000'000;
    auto start = clock.now;
    std::chrono::nanoseconds launcherLeft = -1ns;
    // Stays empty unless the row asks for a launcher, and that emptiness is what makes the
    // coordination hand the repair on.
    previousWorkerRecoveryLauncher launcher;
    if (r.withLauncher) {
      launcher = [&](std::chrono::nanoseconds left) {
        launcherLeft = left;
        return r.launcherFails ? base::newError(r.launcherFails) : base::Error();
      };
    }
    auto got = coordinatePreviousTunnelWorkers(folder, r.limit, launcher, clock.clock());
    if (r.error) {
      EXPECT_EQ(got.error().message(), r.error);
    } else {
      // A failed assertion here ends the whole test, so the rows after it do not run.
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got->has_value(), r.handedOn);
      // The expectation above does not stop the test, so the value is checked again before it is
      // dereferenced.
      if (r.handedOn && got->has_value()) {
        std::set<std::string> generations;
        for (const auto& [g, w] : (*got)->workers) {
          generations.insert(g);
          // The path is empty for an orphan, which never had a marker; otherwise the marker must
          // already be deleted.
          EXPECT_TRUE(w.markerPath.empty() || !fs::exists(w.markerPath));
        }
        EXPECT_EQ(generations, r.handedGenerations);
        EXPECT_FALSE((*got)->legacyIPC);
      }
    }
    EXPECT_EQ(clock.now - start, r.waited);
    EXPECT_EQ(launcherLeft, r.launcherLeft);
    // Compared before the completion below, which deletes what is left. The files of a handed-on
    // generation must survive until the new worker is up, or a failed start would lose the
    // evidence that a repair is due.
    EXPECT_EQ(filesIn(folder), r.remaining);
    for (const auto& line : r.logs) EXPECT_TRUE(logged(line)) << line;
    if (r.handedOn && got.ok() && got->has_value()) {
      completeAfterWorkerUp(*got);
      EXPECT_TRUE(filesIn(folder).empty());
    }
  }
  EXPECT_TRUE(logged(
      "previous VPN-worker recovery completed by tunnel worker; stale_workers=1 legacy=false "
      "behavior=single_uac"));
}

// With a limit of 0s the call fails instead of handing the repair on, although there is no
// launcher. The table compares only the message text; this checks that callers can recognise the
// error with base::is.
TEST_F(EarlierGenerations, ATimedOutCoordinationIsRecognised) {
  std::ofstream(runFolder_ + "/status-" + G1 + ".txt") << "stopping: освобождаю маршруты";
  testing::virtualClock clock;
  auto got = coordinatePreviousTunnelWorkers(runFolder_, 0s, nullptr, clock.clock());
  EXPECT_TRUE(base::is(got.error(), errPreviousWorkerTeardownTimeout));
}

// Legacy files carry no generation in their names. The first call deletes the marker and notes the
// time, the second comes too early, and the third hands the repair on.
TEST_F(EarlierGenerations, LegacyWorkerOverThreeCalls) {
  for (const char* name : {"run", "status.txt", "stats.txt", "config.json"}) {
    std::ofstream(runFolder_ + "/" + name) << (std::string(name) == "status.txt" ? "up: node" : "");
  }
  testing::virtualClock clock;
  auto first = coordinatePreviousTunnelWorkers(runFolder_, 20s, nullptr, clock.clock());
  EXPECT_TRUE(base::is(first.error(), errLegacyWorkerMigrationPending));
  EXPECT_EQ(first.error().message(),
            "legacy VPN-worker migration is pending: прежней VPN-worker получил команду остановки; "
            "повторите действие через несколько секунд");
  EXPECT_FALSE(fs::exists(runFolder_ + "/run"));
  std::ifstream markIn(runFolder_ + "/legacy-worker-migration.pending");
  std::string mark((std::istreambuf_iterator<char>(markIn)), {});
  // The mark holds the wall time of the stop request in decimal nanoseconds. The later calls
  // measure from it, so the wait carries over between separate calls.
  EXPECT_EQ(mark, std::to_string(clock.wall));
  // No permission bit may be set for the group or for others.
  EXPECT_EQ(fs::status(runFolder_ + "/legacy-worker-migration.pending").permissions() &
                (fs::perms::group_all | fs::perms::others_all),
            fs::perms::none);

  // One nanosecond short of two seconds after the mark, so the migration is still pending.
  clock.wall += 1'999'999'999;
  auto second = coordinatePreviousTunnelWorkers(runFolder_, 20s, nullptr, clock.clock());
  EXPECT_TRUE(base::is(second.error(), errLegacyWorkerMigrationPending));
  EXPECT_EQ(second.error().message(),
            "legacy VPN-worker migration is pending: ожидается завершение прежнего VPN-worker");

  // Now exactly 2'000'000'000 ns have passed: the bound is inclusive.
  clock.wall += 1;
  auto third = coordinatePreviousTunnelWorkers(runFolder_, 20s, nullptr, clock.clock());
  ASSERT_TRUE(third.ok()) << third.error().message();
  ASSERT_TRUE(third->has_value());
  EXPECT_TRUE((*third)->legacyIPC);
  // The legacy worker has no generation, so it is reported by the flag alone.
  EXPECT_TRUE((*third)->workers.empty());
  EXPECT_TRUE(logged("legacy VPN-worker recovery delegated to tunnel worker; behavior=single_uac"));
  // Only the new worker's "up" lets the legacy files go.
  EXPECT_TRUE(fs::exists(runFolder_ + "/status.txt"));
  completeAfterWorkerUp(*third);
  EXPECT_TRUE(filesIn(runFolder_).empty());
}

TEST_F(EarlierGenerations, LegacyRepairWithALauncher) {
  std::ofstream(runFolder_ + "/status.txt") << "up: node";
  std::ofstream(runFolder_ + "/config.json") << "{}";
  // A mark of 1 lies so far back on the wall clock that the two seconds are over on the first
  // call.
  std::ofstream(runFolder_ + "/legacy-worker-migration.pending") << "1";
  testing::virtualClock clock;
  std::chrono::nanoseconds given = 0s;
  auto got = coordinatePreviousTunnelWorkers(
      runFolder_, 20s,
      [&](std::chrono::nanoseconds left) {
        given = left;
        return base::Error();
      },
      clock.clock());
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_FALSE(got->has_value());
  // The full limit reaches the launcher, as no grace is spent on a migration already waited out.
  // Its success clears the status, the config and the mark at once, with nothing handed on.
  EXPECT_EQ(given, 20s);
  EXPECT_TRUE(filesIn(runFolder_).empty());
}

TEST_F(EarlierGenerations, MarkWithoutANumberFailsUntilRemoved) {
  std::string mark = runFolder_ + "/legacy-worker-migration.pending";
  std::ofstream(mark) << "soon";
  testing::virtualClock clock;
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Each attempt comes 10 s later, well past the two-second wait, so the refusal is due to the
    // unreadable mark and not to its age. The second attempt shows that the first neither removed
    // nor rewrote it.
    clock.wall += 10'000'000'000;
    auto got = coordinatePreviousTunnelWorkers(runFolder_, 20s, nullptr, clock.clock());
    EXPECT_TRUE(base::is(got.error(), errLegacyWorkerMigrationPending));
    EXPECT_EQ(got.error().message(),
              "legacy VPN-worker migration is pending: повреждена метка миграции");
  }
  fs::remove(mark);
  // With the mark gone the folder is empty, so there is nothing to migrate and nothing to hand on.
  auto got = coordinatePreviousTunnelWorkers(runFolder_, 20s, nullptr, clock.clock());
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_FALSE(got->has_value());
}

// Calls the legacy step directly. A status of down means the worker has already cleaned up, so its
// files are deleted without a mark or a wait, and the result is false.
TEST_F(EarlierGenerations, StoppedLegacyWorkerFilesGoAtOnce) {
  std::ofstream(runFolder_ + "/status.txt") << "down";
  std::ofstream(runFolder_ + "/stats.txt") << "rx=1";
  auto got = prepareLegacyWorkerMigration(runFolder_);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_FALSE(*got);
  EXPECT_TRUE(filesIn(runFolder_).empty());
}

}  // namespace
}  // namespace tessaline
