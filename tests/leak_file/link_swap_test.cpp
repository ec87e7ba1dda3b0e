// The leak-state reader's open refuses a link by itself: the attribute check
// before it gives the clear error, but a link swapped in after that check
// still never leads the elevated reader to another file.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "leak_fixture.h"
#include "vpn/client/cmd/tessaline/common/local_files.h"

namespace tessaline {
namespace {

using namespace testing;

class LeakFileOpen : public leakFolderTest {};

TEST_F(LeakFileOpen, RefusesWhatIsNoPlainFileWithoutAnEarlierCheck) {
  fs::path outside = root_ / "outside.json";
  std::ofstream(outside) << "{\"not\":\"ours\"}";
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
    const char* error;  // null: read
  };
  const Case cases[] = {
      {"plain file", [&](const fs::path& p) { fs::copy_file(outside, p); }, nullptr},
      {"link to a file", [&](const fs::path& p) { fs::create_symlink(outside, p); }, "is a link"},
      {"dangling link", [&](const fs::path& p) { fs::create_symlink(root_ / "gone", p); },
       "is a link"},
      {"link to a folder",
       [&](const fs::path& p) { fs::create_directory_symlink(root_ / "run", p); }, "is a link"},
      {"folder", [&](const fs::path& p) { fs::create_directory(p); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(file());
    c.plant(file());
    auto bytes = readFileHeadNoLink(file().string(), 1 << 20);
    if (!c.error) {
      ASSERT_TRUE(bytes.ok()) << bytes.error().message();
      EXPECT_EQ(*bytes, "{\"not\":\"ours\"}");
      continue;
    }
    ASSERT_FALSE(bytes.ok()) << "read " << *bytes;
    EXPECT_NE(bytes.error().message().find(c.error), std::string::npos) << bytes.error().message();
  }
  fs::remove_all(file());
  EXPECT_EQ(std::ifstream(outside).get(), '{') << "the target is left as it was";
}

}  // namespace
}  // namespace tessaline
