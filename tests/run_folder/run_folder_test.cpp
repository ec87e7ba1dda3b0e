#include "vpn/client/cmd/tessaline/worker/run_folder_windows.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "base/utf16.h"
#include "platform/win/fileapi.h"

namespace tessaline {
namespace {

namespace fs = std::filesystem;

class RunFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("run-folder-test-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "host");
    ::setenv("TESSALINE_WINSIM_DIR", (root_ / "host").c_str(), 1);
    ::setenv("APPDATA", (root_ / "AppData" / "Roaming").c_str(), 1);
  }
  void TearDown() override { fs::remove_all(root_); }

  static void put(const fs::path& p, std::string_view content) {
    std::ofstream(p, std::ios::binary) << content;
  }
  static std::string get(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static std::vector<std::string> leftovers(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
      std::string name = e.path().filename().string();
      if (name.rfind(".worker-status-", 0) == 0) out.push_back(name);
    }
    return out;
  }

  fs::path root_;
};

TEST_F(RunFolderTest, GenerationFormat) {
  auto a = newWorkerGeneration();
  auto b = newWorkerGeneration();
  ASSERT_TRUE(a.ok()) << a.error().message();
  ASSERT_TRUE(b.ok());
  std::string pid = "-" + std::to_string(::getpid());
  EXPECT_EQ(a->substr(32), pid);
  EXPECT_EQ(b->substr(32), pid);
  EXPECT_NE(a->substr(0, 32), b->substr(0, 32));
  EXPECT_TRUE(isWorkerGeneration(*a)) << *a;

  struct Case {
    std::string g;
    bool ok;
  };
  const std::string hex(32, 'a');
  const Case cases[] = {
      {"0123456789abcdef0123456789abcdef-4312", true},
      {hex + "-0", true},
      {hex + "-4294967295", true},
      {hex + "-4294967296", false},
      {hex + "-", false},
      {hex + "-01", false},
      {hex + "-12a", false},
      {hex + "-+1", false},
      {std::string(31, 'a') + "-1", false},
      {std::string(32, 'A') + "-1", false},
      {std::string(32, 'g') + "-1", false},
      {hex + "1", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isWorkerGeneration(c.g), c.ok) << c.g;
}

TEST_F(RunFolderTest, FolderAndFileNames) {
  auto dir = runDir();
  ASSERT_TRUE(dir.ok()) << dir.error().message();
  EXPECT_EQ(fs::path(*dir), root_ / "AppData" / "Roaming" / "Tessaline" / "run");
  EXPECT_TRUE(fs::is_directory(*dir));
  // Made again when removed while the program runs.
  fs::remove_all(*dir);
  ASSERT_TRUE(runDir().ok());
  EXPECT_TRUE(fs::is_directory(*dir));

  const std::string g = "0123456789abcdef0123456789abcdef-77";
  const fs::path d(*dir);
  EXPECT_EQ(runMarkerPath(*dir, g), (d / ("run-" + g)).string());
  EXPECT_EQ(workerStatusPath(*dir, g), (d / ("status-" + g + ".txt")).string());
  EXPECT_EQ(workerStatsPath(*dir, g), (d / ("stats-" + g + ".txt")).string());
  EXPECT_EQ(speedRequestPath(*dir, g), (d / ("speed-request-" + g + ".json")).string());
  EXPECT_EQ(speedResultPath(*dir, g), (d / ("speed-result-" + g + ".json")).string());
  EXPECT_EQ(recoveryStatusPath(*dir, g), (d / ("recovery-status-" + g + ".txt")).string());
  EXPECT_EQ(workerPipeName(g), "\\\\.\\pipe\\KorvestaneVPN-" + g);
}

TEST_F(RunFolderTest, FolderErrors) {
  ::unsetenv("APPDATA");
  auto unset = runDir();
  ASSERT_FALSE(unset.ok());
  EXPECT_EQ(unset.error().message(), "%APPDATA% is not set");

  ::setenv("APPDATA", (root_ / "AppData").c_str(), 1);
  fs::create_directories(root_ / "AppData" / "Tessaline");
  put(root_ / "AppData" / "Tessaline" / "run", "");  // a file where the folder belongs
  auto blocked = runDir();
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().message().rfind("не удалось создать рабочий каталог: mkdir ", 0), 0u)
      << blocked.error().message();
}

TEST_F(RunFolderTest, StatusReader) {
  fs::path p = root_ / "status.txt";
  EXPECT_EQ(readWorkerStatus(p.string()), "");  // missing is no status, not an error

  struct Case {
    const char *content, *want;
  };
  const Case cases[] = {
      {"   up: Amsterdam \xC2\xB7 AmneziaWG 2.0\r\n", "up: Amsterdam \xC2\xB7 AmneziaWG 2.0"},
      {"down", "down"},
      {"UP: x", "UP: x"},
      {"down-error: first\nsecond\n", "down-error: first\nsecond"},
      {"", ""},
  };
  for (const auto& c : cases) {
    put(p, c.content);
    std::string got = readWorkerStatus(p.string());
    EXPECT_EQ(got, c.want);
  }
  put(p, "UP: x");
  EXPECT_NE(readWorkerStatus(p.string()).rfind(workerStatusUp, 0), 0u);
  // A folder at the path reads as no status.
  fs::remove(p);
  fs::create_directory(p);
  EXPECT_EQ(readWorkerStatus(p.string()), "");
}

TEST_F(RunFolderTest, StatisticsParsing) {
  struct Case {
    const char* content;
    int64_t rx, tx;
    bool valid;
    const char* ip;
    bool present;
  };
  const Case cases[] = {
      {"rx=10\ntx=20\nvpn_ip=\n", 10, 20, true, "", false},
      {"rx=abc\ntx=5\n", 0, 5, false, "", false},
      {" rx=7\ntx=1\n", 0, 1, false, "", false},
      {"rx=1\r\ntx=2\r\nvpn_ip=198.51.100.4\r\n", 1, 2, true, "198.51.100.4", true},
      {"rx=1\nrx=3\nrx=x\ntx=4\ntx=\n", 3, 4, true, "", false},
      {"tx=9", 0, 9, false, "", false},
      {"rx=-5\ntx=+6\n", -5, 6, true, "", false},
      {"rx=9223372036854775807\ntx=9223372036854775808\n", INT64_MAX, 0, true, "", false},
      {"rx=1=2\nvpn_ip= 10.0.0.1 \nvpn_ip=10.0.0.2\n", 0, 0, false, "10.0.0.1", true},
      {"vpn_ip=\nvpn_ip=10.0.0.2\n", 0, 0, false, "", false},
      {"rx\ntx\nvpn_ip", 0, 0, false, "", false},
      {"rx=12\ntx=3", 12, 3, true, "", false},  // caught half written
      {"", 0, 0, false, "", false},
  };
  for (const auto& c : cases) {
    workerStats s = parseWorkerStats(c.content);
    EXPECT_EQ(s.received, c.rx) << c.content;
    EXPECT_EQ(s.sent, c.tx) << c.content;
    EXPECT_EQ(s.valid, c.valid) << c.content;
    EXPECT_EQ(parseVPNExternalIP(c.content), std::make_pair(std::string(c.ip), c.present))
        << c.content;
  }
}

TEST_F(RunFolderTest, StatisticsFileRoundTrip) {
  fs::path p = root_ / "stats.txt";
  EXPECT_FALSE(readWorkerStats(p.string()).valid);
  EXPECT_FALSE(readVPNExternalIP(p.string()).second);

  ASSERT_FALSE(writeStats(p.string(), 1234567890123, -1, "203.0.113.9"));
  EXPECT_EQ(get(p), "rx=1234567890123\ntx=-1\nvpn_ip=203.0.113.9\n");
  ASSERT_FALSE(writeStats(p.string(), 5, 6, ""));  // shorter than before
  EXPECT_EQ(get(p), "rx=5\ntx=6\nvpn_ip=\n");
  workerStats s = readWorkerStats(p.string());
  EXPECT_EQ(s.received, 5);
  EXPECT_EQ(s.sent, 6);
  EXPECT_TRUE(s.valid);
  EXPECT_EQ(readVPNExternalIP(p.string()), std::make_pair(std::string(), false));

  // A folder that does not exist: the error comes back, nothing is made.
  base::Error missing = writeStats((root_ / "missing" / "stats.txt").string(), 1, 2, "x");
  ASSERT_TRUE(missing);
  EXPECT_NE(missing.message().find("missing"), std::string::npos) << missing.message();
  EXPECT_FALSE(fs::exists(root_ / "missing"));
}

// Links placed in the run folder, at the stats file or at a temporary name,
// are never written through: the files they point at stay as they were.
TEST_F(RunFolderTest, StatisticsNeverFollowLinks) {
  fs::path outside = root_ / "outside.txt";
  put(outside, "precious");
  fs::path stats = root_ / "stats-x.txt";
  fs::create_symlink(outside, stats);
  fs::path planted = root_ / ".worker-stats-0000000000000000.tmp";
  fs::create_symlink(outside, planted);

  ASSERT_FALSE(writeStats(stats.string(), 7, 8, "198.51.100.1"));
  EXPECT_EQ(get(outside), "precious");
  EXPECT_FALSE(fs::is_symlink(stats));
  EXPECT_EQ(get(stats), "rx=7\ntx=8\nvpn_ip=198.51.100.1\n");
  EXPECT_TRUE(fs::is_symlink(planted));
  for (const auto& e : fs::directory_iterator(root_)) {
    std::string name = e.path().filename().string();
    if (name.rfind(".worker-stats-", 0) == 0) {
      EXPECT_EQ(e.path(), planted);
    }
  }
}

TEST_F(RunFolderTest, AtomicWriteReplaces) {
  fs::path target = root_ / "status-x.txt";
  ASSERT_FALSE(
      writeWorkerStatusAtomic(target.string(), "starting: проверяю предыдущий VPN-worker"));
  EXPECT_EQ(get(target), "starting: проверяю предыдущий VPN-worker");
  ASSERT_FALSE(writeWorkerStatusAtomic(target.string(), "down"));
  EXPECT_EQ(get(target), "down");
  ASSERT_FALSE(writeWorkerStatusAtomic(target.string(), ""));
  EXPECT_EQ(get(target), "");
  EXPECT_TRUE(leftovers(root_).empty());
}

TEST_F(RunFolderTest, FailedMoveKeepsPreviousStatusAndLeavesNoTemp) {
  fs::path target = root_ / "status-x.txt";
  ASSERT_FALSE(writeWorkerStatusAtomic(target.string(), "up: A"));

  // A reader on Windows that opened the file without delete sharing blocks the replace.
  auto wide = base::toUtf16(target.string());
  ASSERT_TRUE(wide.ok());
  win::HANDLE h = win::CreateFileW(wide->c_str(), win::GENERIC_READ,
                                   win::FILE_SHARE_READ | win::FILE_SHARE_WRITE, nullptr,
                                   win::OPEN_EXISTING, win::FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, win::INVALID_HANDLE_VALUE);
  base::Error err = writeWorkerStatusAtomic(target.string(), "down");
  win::CloseHandle(h);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::winErrorCode(err).has_value()) << err.message();
  EXPECT_EQ(readWorkerStatus(target.string()), "up: A");
  EXPECT_TRUE(leftovers(root_).empty());

  // A folder at the target cannot be replaced either.
  fs::path folderTarget = root_ / "status-y.txt";
  fs::create_directories(folderTarget / "inner");
  EXPECT_TRUE(writeWorkerStatusAtomic(folderTarget.string(), "down"));
  EXPECT_TRUE(fs::is_directory(folderTarget / "inner"));
  EXPECT_TRUE(leftovers(root_).empty());

  // No folder to hold the temporary file.
  base::Error missing = writeWorkerStatusAtomic((root_ / "gone" / "status.txt").string(), "down");
  ASSERT_TRUE(missing);
  EXPECT_NE(missing.message().find(".worker-status-"), std::string::npos) << missing.message();
  EXPECT_FALSE(fs::exists(root_ / "gone"));
}

TEST_F(RunFolderTest, ConcurrentReaderNeverSeesATornStatus) {
  fs::path target = root_ / "status-z.txt";
  const std::string shortLine = "down";
  const std::string longLine = "up: " + std::string(4000, 'x') + " \xC2\xB7 Hysteria2";
  ASSERT_FALSE(writeWorkerStatusAtomic(target.string(), shortLine));

  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::set<std::string> bad;
  std::thread reader([&] {
    while (!done.load()) {
      std::string got = readWorkerStatus(target.string());
      if (got != shortLine && got != longLine && bad.size() < 5) bad.insert(got.substr(0, 40));
      reads.fetch_add(1);
    }
  });
  for (int i = 0; i < 200; ++i) {
    base::Error err = writeWorkerStatusAtomic(target.string(), i % 2 ? shortLine : longLine);
    // Not ASSERT: the reader must still be stopped and joined.
    EXPECT_FALSE(err) << err.message();
    if (err) break;
  }
  // Let the reader catch the last state at least once more before stopping.
  int seen = reads.load();
  while (reads.load() < seen + 2) std::this_thread::yield();
  done = true;
  reader.join();
  EXPECT_TRUE(bad.empty()) << *bad.begin();
  EXPECT_TRUE(leftovers(root_).empty());
}

}  // namespace
}  // namespace tessaline
