// The computer name and executable path of the simulated host.
#include <unistd.h>

#include "base/utf16.h"
#include "platform/win/libloaderapi.h"
#include "platform/win/sysinfoapi.h"
#include "platform/winsim/state_store.h"
#include "tests/diagnostic_log/test_folder.h"

namespace tessaline {
namespace {

using testing::LogFolderTest;

class HostCallsTest : public LogFolderTest {};

std::string computerName() {
  win::WCHAR buf[64] = {};
  win::DWORD size = 64;
  if (!win::GetComputerNameW(buf, &size)) return "<failed>";
  return base::fromUtf16(std::u16string_view(buf, size));
}

TEST_F(HostCallsTest, ComputerNameComesFromEnvironmentThenHostStateThenDefault) {
  EXPECT_EQ(computerName(), "TEST-HOST");
  ::unsetenv("TESSALINE_WINSIM_COMPUTERNAME");
  EXPECT_EQ(computerName(), "TESSALINE-PC");
  ASSERT_FALSE(winsim::updateState("host", [](nlohmann::json& doc) {
    doc["computer_name"] = "STORE-PC";
    return base::Error();
  }));
  EXPECT_EQ(computerName(), "STORE-PC");
  ::unsetenv("TESSALINE_WINSIM_DIR");
  EXPECT_EQ(computerName(), "TESSALINE-PC");
}

TEST_F(HostCallsTest, ComputerNameReportsTheSizeAShortBufferNeeds) {
  // "TEST-HOST" is 9 characters: 10 with its NUL.
  win::WCHAR buf[16];
  win::DWORD size = 9;
  EXPECT_FALSE(win::GetComputerNameW(buf, &size));
  EXPECT_EQ(win::GetLastError(), win::ERROR_BUFFER_OVERFLOW);
  EXPECT_EQ(size, 10u);
  EXPECT_TRUE(win::GetComputerNameW(buf, &size));
  EXPECT_EQ(size, 9u);
  EXPECT_EQ(buf[9], u'\0');
  EXPECT_FALSE(win::GetComputerNameW(buf, nullptr));
  EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_PARAMETER);
}

TEST_F(HostCallsTest, ModuleFileNameIsTheExecutableAndCutsToTheBuffer) {
  char exe[4096];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe);
  ASSERT_GT(n, 0);
  std::u16string want = *base::toUtf16(std::string_view(exe, static_cast<size_t>(n)));

  std::u16string buf(8192, u'x');
  win::DWORD len =
      win::GetModuleFileNameW(nullptr, buf.data(), static_cast<win::DWORD>(buf.size()));
  EXPECT_EQ(buf.substr(0, len), want);
  EXPECT_EQ(buf[len], u'\0');

  win::WCHAR small[5];
  EXPECT_EQ(win::GetModuleFileNameW(nullptr, small, 5), 5u);
  EXPECT_EQ(win::GetLastError(), win::ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(std::u16string(small), want.substr(0, 4));

  int notAModule = 0;
  EXPECT_EQ(win::GetModuleFileNameW(&notAModule, buf.data(), 100), 0u);
}

}  // namespace
}  // namespace tessaline
