// Every test of this suite runs with its own simulated host folder and its
// own APPDATA, made before the test and removed after it.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;

class freshFolders : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo& info) override {
    root_ = fs::temp_directory_path() / ("tessaline-account-api-" + std::to_string(getpid()) + "-" +
                                         info.test_suite_name() + "-" + info.name());
    std::error_code ec;
    fs::remove_all(root_, ec);
    fs::create_directories(root_ / "winsim");
    fs::create_directories(root_ / "AppData" / "Roaming");
    setenv("TESSALINE_WINSIM_DIR", (root_ / "winsim").c_str(), 1);
    setenv("APPDATA", (root_ / "AppData" / "Roaming").c_str(), 1);
  }
  void OnTestEnd(const ::testing::TestInfo&) override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path root_;
};

const bool registered = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new freshFolders);
  return true;
}();

}  // namespace
