#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/win/dpapi.h"
#include "platform/win/winbase_memory.h"
#include "platform/win/winreg.h"
#include "platform/winsim/sim_user.h"
#include "testbed/topology/child_process.h"
#include "tests/winsim_files/host_fixture.h"

namespace winsim_files_test {
namespace {

using SimUserTest = HostTest;

std::string sidFor(const char* user) {
  ::setenv("TESSALINE_WINSIM_USER", user, 1);
  auto sid = winsim::simUserSid();
  EXPECT_TRUE(sid.ok()) << sid.error().message();
  return sid.ok() ? *sid : "";
}

TEST_F(SimUserTest, SidIsStablePerUserAndHost) {
  std::string alice = sidFor("alice");
  EXPECT_THAT(alice, testing::MatchesRegex("S-1-5-21-[0-9]+-[0-9]+-[0-9]+-1001"));
  EXPECT_EQ(sidFor("alice"), alice);
  EXPECT_EQ(sidFor("ALICE"), alice) << "account names compare without case";
  EXPECT_NE(sidFor("bob"), alice);
  ::unsetenv("TESSALINE_WINSIM_USER");
  EXPECT_EQ(*winsim::simUserName(), "user");

  auto other = dir_.parent_path() / "other-host";
  ::setenv("TESSALINE_WINSIM_DIR", other.c_str(), 1);
  EXPECT_NE(sidFor("alice"), alice) << "another host, another account";
}

TEST_F(SimUserTest, UnsafeUserNamesAreRefusedEverywhere) {
  const char* names[] = {
      "..", ".", "../../etc", "a/b", "a b", "a\\b", "abcdefghijklmnopqrstuvwxyz0123456"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    ::setenv("TESSALINE_WINSIM_USER", name, 1);
    EXPECT_FALSE(winsim::simUserName().ok());
    EXPECT_FALSE(winsim::simUserDir().ok());
    uint8_t byte = 1;
    win::DATA_BLOB in{1, &byte}, out{};
    EXPECT_FALSE(win::CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out));
    win::HKEY key = nullptr;
    EXPECT_NE(win::RegCreateKeyExW(win::HKEY_CURRENT_USER, u"Software", 0, nullptr, 0,
                                   win::KEY_READ, nullptr, &key, nullptr),
              win::ERROR_SUCCESS);
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.parent_path() / "etc"));
  // Dots and underscores are fine, and get a hive of their own.
  ::setenv("TESSALINE_WINSIM_USER", "first.last_1", 1);
  win::HKEY key = nullptr;
  ASSERT_EQ(win::RegCreateKeyExW(win::HKEY_CURRENT_USER, u"Software\\Own", 0, nullptr, 0,
                                 win::KEY_READ, nullptr, &key, nullptr),
            win::ERROR_SUCCESS);
  win::RegCloseKey(key);
  ::setenv("TESSALINE_WINSIM_USER", "first-last-1", 1);
  EXPECT_EQ(win::RegOpenKeyExW(win::HKEY_CURRENT_USER, u"Software\\Own", 0, win::KEY_READ, &key),
            static_cast<win::LSTATUS>(win::ERROR_FILE_NOT_FOUND));
}

// Processes that seal at the same moment on a fresh host must agree on one
// master key, or some of their blobs would never open again.
TEST_F(SimUserTest, ConcurrentFirstUseMakesOneKey) {
  constexpr int kChildren = 4;
  int pipes[kChildren][2];
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kChildren; ++i) {
    ASSERT_EQ(::pipe(pipes[i]), 0);
    pid_t pid = tessaline::testbed::forkTied();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(go[1]);
      char c;
      (void)!::read(go[0], &c, 1);  // start together
      uint8_t secret[16];
      for (auto& b : secret) b = static_cast<uint8_t>(i);
      win::DATA_BLOB in{sizeof secret, secret}, out{};
      if (!win::CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out)) ::_exit(1);
      uint32_t n = out.cbData;
      (void)!::write(pipes[i][1], &n, sizeof n);
      (void)!::write(pipes[i][1], out.pbData, n);
      ::_exit(0);
    }
    ::close(pipes[i][1]);
    children.push_back(pid);
  }
  ::close(go[0]);
  ::close(go[1]);  // every child's read returns now
  for (int i = 0; i < kChildren; ++i) {
    uint32_t n = 0;
    ASSERT_EQ(::read(pipes[i][0], &n, sizeof n), static_cast<ssize_t>(sizeof n));
    std::vector<uint8_t> blob(n);
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::read(pipes[i][0], blob.data() + got, n - got);
      ASSERT_GT(r, 0);
      got += static_cast<size_t>(r);
    }
    ::close(pipes[i][0]);
    win::DATA_BLOB in{n, blob.data()}, out{};
    ASSERT_TRUE(win::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out))
        << "child " << i << ": " << win::GetLastError();
    EXPECT_EQ(std::vector<uint8_t>(out.pbData, out.pbData + out.cbData),
              std::vector<uint8_t>(16, static_cast<uint8_t>(i)));
    win::LocalFree(out.pbData);
  }
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_EQ(status, 0);
  }
}

TEST(LocalMemoryTest, FixedBlocksZeroedOnRequestAndFreedOnce) {
  auto* p = static_cast<uint8_t*>(win::LocalAlloc(win::LPTR, 64));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(p, p + 64), std::vector<uint8_t>(64, 0));
  EXPECT_EQ(win::LocalFree(p), nullptr);
  EXPECT_EQ(win::LocalFree(p), p);
  EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_HANDLE);
  int onStack = 0;
  EXPECT_EQ(win::LocalFree(&onStack), &onStack);
  void* empty = win::LocalAlloc(win::LMEM_FIXED, 0);
  EXPECT_NE(empty, nullptr);
  EXPECT_EQ(win::LocalFree(empty), nullptr);
  EXPECT_EQ(win::LocalFree(nullptr), nullptr);
  EXPECT_EQ(win::LocalAlloc(win::LMEM_MOVEABLE, 8), nullptr);
  EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_PARAMETER);
}

}  // namespace
}  // namespace winsim_files_test
