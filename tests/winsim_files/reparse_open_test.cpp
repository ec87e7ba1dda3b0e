// FILE_FLAG_OPEN_REPARSE_POINT: a link named by the last component opens as
// itself, so a reader that asked for it never gets the target's bytes, even
// when the link was planted after it looked.
#include <filesystem>

#include <gtest/gtest.h>

#include "platform/win/fileapi.h"
#include "tests/winsim_files/host_fixture.h"

namespace winsim_files_test {
namespace {

using namespace win;

class ReparseOpenTest : public HostTest {
 protected:
  HANDLE open(const std::string& name, DWORD flags, DWORD disposition = OPEN_EXISTING) {
    return CreateFileW(wide((dir_ / name).string()).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                       disposition, flags, nullptr);
  }
};

TEST_F(ReparseOpenTest, LinksOpenAsThemselvesOnlyWhenAsked) {
  writeFile((dir_ / "secret").string(), "target bytes");
  std::filesystem::create_symlink(dir_ / "secret", dir_ / "to-secret");
  std::filesystem::create_symlink(dir_ / "gone", dir_ / "dangling");
  struct Case {
    const char* name;
    DWORD flags;
    bool opens;
    DWORD attrs;          // of the opened handle
    const char* content;  // what a read gives; null: the read fails
  };
  const DWORD itself = FILE_FLAG_OPEN_REPARSE_POINT;
  const DWORD link = FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_ARCHIVE;
  const Case cases[] = {
      {"secret", FILE_ATTRIBUTE_NORMAL, true, FILE_ATTRIBUTE_ARCHIVE, "target bytes"},
      {"secret", itself, true, FILE_ATTRIBUTE_ARCHIVE, "target bytes"},
      {"to-secret", FILE_ATTRIBUTE_NORMAL, true, FILE_ATTRIBUTE_ARCHIVE, "target bytes"},
      {"to-secret", itself, true, link, nullptr},
      {"dangling", FILE_ATTRIBUTE_NORMAL, false, 0, nullptr},
      {"dangling", itself, true, link, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.flags & itself ? " as itself" : ""));
    HANDLE h = open(c.name, c.flags);
    ASSERT_EQ(h != INVALID_HANDLE_VALUE, c.opens);
    if (!c.opens) continue;
    BY_HANDLE_FILE_INFORMATION info{};
    EXPECT_TRUE(GetFileInformationByHandle(h, &info));
    EXPECT_EQ(info.dwFileAttributes, c.attrs);
    char buf[64] = {};
    DWORD got = 0;
    BOOL read = ReadFile(h, buf, sizeof buf, &got, nullptr);
    if (c.content) {
      EXPECT_TRUE(read);
      EXPECT_EQ(std::string(buf, got), c.content);
    } else {
      EXPECT_FALSE(read);
      EXPECT_EQ(got, 0u);
    }
    CloseHandle(h);
  }
  // Creating never goes through a link either.
  EXPECT_EQ(open("to-secret", itself, CREATE_NEW), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
  EXPECT_EQ(readFile((dir_ / "secret").string()), "target bytes");
}

}  // namespace
}  // namespace winsim_files_test
