#include "tests/winsim_files/host_fixture.h"

#include <unistd.h>

#include <fstream>
#include <sstream>

namespace winsim_files_test {

std::u16string wide(const std::string& s) {
  std::u16string out;
  for (unsigned char c : s) out += static_cast<char16_t>(c);  // test paths are ASCII
  return out;
}

void HostTest::SetUp() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "winsim-files-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  dir_ = std::filesystem::path(tmpl) / "work";
  host_ = std::filesystem::path(tmpl) / "host";
  std::filesystem::create_directories(dir_);
  ::setenv("TESSALINE_WINSIM_DIR", host_.c_str(), 1);
  ::unsetenv("TESSALINE_WINSIM_USER");
}

void HostTest::TearDown() {
  std::error_code ec;
  std::filesystem::remove_all(dir_.parent_path(), ec);
}

}  // namespace winsim_files_test
