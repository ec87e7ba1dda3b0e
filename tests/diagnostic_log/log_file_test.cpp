// Writing the log: line format, start line, rotation, rate limit, failures
// and several writers at once; and the application data folder.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "tessaline/build_config.h"
#include "testbed/topology/child_process.h"
#include "tests/diagnostic_log/test_folder.h"
#include "vpn/client/cmd/tessaline/common/appdata.h"

namespace tessaline {
namespace {

using namespace std::chrono_literals;
using testing::LogFolderTest;

class LogFileTest : public LogFolderTest {};

TEST_F(LogFileTest, LineCarriesLocalTimeWithOffsetRoleAndCRLF) {
  struct Zone {
    std::chrono::seconds offset;
    const char* stamp;
  } zones[] = {
      {3h, "2026-03-01T09:05:07+03:00"},
      {0s, "2026-03-01T06:05:07Z"},
      {-(4h + 30min), "2026-03-01T01:35:07-04:30"},
      {-7h, "2026-02-28T23:05:07-07:00"},
      {14h, "2026-03-01T20:05:07+14:00"},
  };
  for (const Zone& z : zones) {
    offset_ = z.offset;
    std::filesystem::remove(logPath());
    writeDiagnosticMessage("tunnel up;\nattempt=1-1\tok");
    EXPECT_EQ(readFile(logPath()), std::string(z.stamp) + " [app] tunnel up; attempt=1-1 ok\r\n");
  }
}

TEST_F(LogFileTest, StartLineNamesTheProcessAndSetsTheRole) {
  initDiagnosticLog("  worker ");
  diagnosticLogf("next; n=%d", 2);
  auto session = std::chrono::duration_cast<std::chrono::nanoseconds>(now_.time_since_epoch());
  std::string stamp = "2026-03-01T09:05:07+03:00";
  std::string want =
      stamp + " [worker] process started; diagnostic_schema=2 version=" + build::kClientVersion +
      " os=windows arch=amd64 pid=" + std::to_string(::getpid()) +
      " host=TEST-HOST session=" + std::to_string(session.count()) +
      " authenticode_required=false\r\n" + stamp + " [worker] next; n=2\r\n";
  EXPECT_EQ(readFile(logPath()), want);
}

TEST_F(LogFileTest, RotatesBeforeTheWriteThatFindsHalfAMebibyte) {
  struct Rotation {
    size_t size;
    bool rotated;
  } cases[] = {{524287, false}, {524288, true}, {600000, true}};
  for (const Rotation& c : cases) {
    std::string before(c.size, 'x');
    writeFile(logPath(), before);
    writeFile(logPath().string() + ".old", "stale generation\r\n");
    writeDiagnosticMessage("after");
    std::string line = "2026-03-01T09:05:07+03:00 [app] after\r\n";
    if (c.rotated) {
      EXPECT_EQ(readFile(logPath()), line) << c.size;
      EXPECT_EQ(readFile(logPath().string() + ".old"), before) << c.size;
    } else {
      EXPECT_EQ(readFile(logPath()), before + line) << c.size;
      EXPECT_EQ(readFile(logPath().string() + ".old"), "stale generation\r\n") << c.size;
    }
  }
}

TEST_F(LogFileTest, FailuresAreSilent) {
  // No folder: nothing is written and nothing escapes.
  diagnosticLogHooks h = hooks();
  h.folder = []() -> base::Result<std::string> { return base::newError("no folder"); };
  setDiagnosticLogHooks(h);
  writeDiagnosticMessage("lost");
  EXPECT_FALSE(std::filesystem::exists(logPath()));
  setDiagnosticLogHooks(hooks());

  // The log's name taken by a folder: the line is lost, the caller goes on.
  std::filesystem::create_directories(logPath());
  diagnosticLogf("lost too; err=%v", base::newError("x"));
  EXPECT_TRUE(std::filesystem::is_directory(logPath()));
  std::filesystem::remove(logPath());

  ::unsetenv("APPDATA");
  setDiagnosticLogHooks({});
  writeDiagnosticMessage("no APPDATA");
  initDiagnosticLog("gui");
}

TEST_F(LogFileTest, RateLimitSwallowsRepeatsAndReportsThem) {
  for (int i = 0; i < 10; ++i) {
    steady_ = std::chrono::steady_clock::time_point{} + std::chrono::seconds(i);
    diagnosticLogRateLimited(" dns barrier ", 10s, "barrier check failed; n=%d", i);
  }
  steady_ = std::chrono::steady_clock::time_point{} + 10s;
  diagnosticLogRateLimited("dns barrier", 10s, "barrier check failed; n=%d", 10);
  steady_ += 1s;
  diagnosticLogRateLimited("dns barrier", 10s, "barrier check failed; n=%d", 11);
  // Another key, a blank key and a zero interval are not held back.
  diagnosticLogRateLimited("other", 10s, "other");
  diagnosticLogRateLimited("  ", 10s, "blank key");
  diagnosticLogRateLimited("  ", 10s, "blank key");
  diagnosticLogRateLimited("dns barrier", 0s, "no interval");

  std::vector<std::string> got;
  for (const std::string& l : lines(readFile(logPath()))) got.push_back(l.substr(l.find("] ") + 2));
  EXPECT_EQ(got, (std::vector<std::string>{
                     "barrier check failed; n=0",
                     "barrier check failed; n=10; suppressed_repeats=9",
                     "other",
                     "blank key",
                     "blank key",
                     "no interval",
                 }));
}

TEST_F(LogFileTest, SeveralProcessesAppendingLoseNoLine) {
  constexpr int kProcesses = 4, kThreads = 2, kLines = 60;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = tessaline::testbed::forkTied();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([p, t] {
          for (int i = 0; i < kLines; ++i) {
            // Lengths vary so that interleaved partial writes would show.
            diagnosticLogf("writer p=%d t=%d i=%d pad=%s", p, t, i,
                           std::string(static_cast<size_t>(1 + (i * 97 + p * 31) % 900), 'x'));
          }
        });
      }
      for (auto& th : threads) th.join();
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  std::set<std::string> seen;
  std::string text = readFile(logPath());
  ASSERT_TRUE(text.size() < 524288) << "the test must stay below rotation";
  for (const std::string& l : lines(text)) {
    int p = -1, t = -1, i = -1;
    char pad[1024] = {};
    ASSERT_EQ(
        std::sscanf(l.c_str(), "2026-03-01T09:05:07+03:00 [app] writer p=%d t=%d i=%d pad=%1000s",
                    &p, &t, &i, pad),
        4)
        << l;
    ASSERT_EQ(std::string(pad), std::string(static_cast<size_t>(1 + (i * 97 + p * 31) % 900), 'x'))
        << l;
    EXPECT_TRUE(seen.insert(l.substr(0, l.find(" pad="))).second) << "duplicate: " << l;
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kProcesses * kThreads * kLines));
}

class AppDataDirTest : public LogFolderTest {};

TEST_F(AppDataDirTest, NeedsTheVariable) {
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    if (value) {
      ::setenv("APPDATA", value, 1);
    } else {
      ::unsetenv("APPDATA");
    }
    auto dir = appDataDir();
    ASSERT_FALSE(dir.ok());
    EXPECT_EQ(dir.error().message(), "%APPDATA% is not set");
  }
}

TEST_F(AppDataDirTest, CreatesMissingParentsOwnerOnlyAndAgainAfterDeletion) {
  std::filesystem::path appdata = root_ / "profile" / "AppData" / "Roaming";
  ::setenv("APPDATA", appdata.c_str(), 1);
  ::chmod(root_.c_str(), 0755);
  auto dir = appDataDir();
  ASSERT_TRUE(dir.ok()) << dir.error().message();
  EXPECT_EQ(*dir, (appdata / "Tessaline").string());
  for (const auto& p : {root_ / "profile", appdata, appdata / "Tessaline"}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
  struct stat rootSt {};
  ::stat(root_.c_str(), &rootSt);
  EXPECT_EQ(rootSt.st_mode & 0777, 0755u) << "an existing folder keeps its bits";

  std::filesystem::remove_all(appdata);
  ASSERT_TRUE(appDataDir().ok());
  EXPECT_TRUE(std::filesystem::is_directory(appdata / "Tessaline"));
}

TEST_F(AppDataDirTest, ReportsAFolderThatCannotBeMade) {
  writeFile(root_ / "file", "not a folder");
  ::setenv("APPDATA", (root_ / "file").c_str(), 1);
  auto dir = appDataDir();
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().message().rfind("mkdir " + (root_ / "file").string() + ": ", 0), 0u)
      << dir.error().message();
}

}  // namespace
}  // namespace tessaline
