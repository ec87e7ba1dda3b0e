#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "base/utf16.h"
#include "platform/win/fileapi.h"
#include "tests/winsim_files/host_fixture.h"

namespace winsim_files_test {
namespace {

using namespace win;

class FindTest : public HostTest {
 protected:
  // Names and attributes the listing gives, or the error code of the first call.
  std::map<std::string, DWORD> list(const std::string& pattern, DWORD* error = nullptr) {
    std::map<std::string, DWORD> out;
    WIN32_FIND_DATAW data{};
    HANDLE h = FindFirstFileW(wide((dir_ / pattern).string()).c_str(), &data);
    if (h == INVALID_HANDLE_VALUE) {
      if (error) *error = GetLastError();
      return out;
    }
    do {
      out[base::fromUtf16(data.cFileName)] = data.dwFileAttributes;
    } while (FindNextFileW(h, &data));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
    EXPECT_TRUE(FindClose(h));
    EXPECT_FALSE(FindClose(h));
    return out;
  }
  static std::set<std::string> names(const std::map<std::string, DWORD>& m) {
    std::set<std::string> out;
    for (const auto& [n, a] : m) out.insert(n);
    return out;
  }
};

TEST_F(FindTest, PatternsMatchNamesAsWindowsDoes) {
  for (const char* n : {"run-a1", "run-", "Run-B", "run", "status-a1.txt", "status-.txt",
                        "status-a1.txt.bak", "recovery-status-x.txt"}) {
    writeFile((dir_ / n).string(), "x");
  }
  struct Case {
    const char* pattern;
    std::set<std::string> want;
  };
  const Case cases[] = {
      {"run-*", {"run-a1", "run-", "Run-B"}},
      {"status-*.txt", {"status-a1.txt", "status-.txt"}},
      {"run-?1", {"run-a1"}},
      {"RUN", {"run"}},
  };
  for (const auto& c : cases) EXPECT_EQ(names(list(c.pattern)), c.want) << c.pattern;
  DWORD error = 0;
  EXPECT_TRUE(list("speed-*", &error).empty());
  EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(list("missing/run-*", &error).empty());
  EXPECT_EQ(error, ERROR_PATH_NOT_FOUND);
}

TEST_F(FindTest, EntriesCarryAttributesSizesAndTimes) {
  std::filesystem::create_directories(dir_ / "e-folder");
  writeFile((dir_ / "e-file").string(), "12345");
  std::filesystem::create_symlink(dir_ / "e-file", dir_ / "e-link");
  auto got = list("e-*");
  ASSERT_EQ(got.size(), 3u);
  for (const auto& [name, attributes] : got) {
    EXPECT_EQ(attributes, GetFileAttributesW(wide((dir_ / name).string()).c_str())) << name;
  }
  WIN32_FIND_DATAW data{};
  HANDLE h = FindFirstFileW(wide((dir_ / "e-file").string()).c_str(), &data);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  FindClose(h);
  EXPECT_EQ(data.nFileSizeLow, 5u);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "e-file").c_str(), &st), 0);
  uint64_t written =
      (uint64_t(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime;
  EXPECT_EQ(written, (uint64_t(st.st_mtim.tv_sec) + 11644473600ull) * 10000000ull +
                         uint64_t(st.st_mtim.tv_nsec) / 100);
}

}  // namespace
}  // namespace winsim_files_test
