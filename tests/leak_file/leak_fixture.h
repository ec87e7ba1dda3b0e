// A private run folder and host directory per test, and file helpers.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "vpn/client/cmd/tessaline/leak/leak_state_json.h"

namespace tessaline::testing {

namespace fs = std::filesystem;

// Tests share nothing but root_: the environment variables, the run folder and the helpers below
// all derive from it, so SetUp must run before any helper is used.
class leakFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("leak-file-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // The process id and test name keep parallel runs apart, but a process id can recur, so
    // leftovers of a killed run are wiped before the folders are made.
    fs::remove_all(root_);
    fs::create_directories(root_ / "host");
    fs::create_directories(root_ / "run");
    ::setenv("TESSALINE_WINSIM_DIR", (root_ / "host").c_str(), 1);
    ::setenv("APPDATA", (root_ / "AppData").c_str(), 1);
    ::setenv("LOCALAPPDATA", (root_ / "AppData").c_str(), 1);
    ::setenv("USERPROFILE", root_.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string run() const { return (root_ / "run").string(); }
  fs::path file() const { return root_ / "run" / "leakstate.json"; }
  // The temporary stream is closed at the end of the statement, so the bytes are on disk before
  // the caller goes on; earlier content is truncated.
  void put(const std::string& bytes) const { std::ofstream(file(), std::ios::binary) << bytes; }
  std::string content() const {
    std::ifstream in(file(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The record on disk, decoded; none when there is no file.
  std::optional<leakState> onDisk() const {
    if (!fs::exists(file())) return std::nullopt;
    auto s = decodeLeakState(content());
    // An undecodable file also yields none, but it fails the test here, which tells it apart from
    // a missing one.
    EXPECT_TRUE(s.ok()) << s.error().message();
    return s.ok() ? std::optional<leakState>(*s) : std::nullopt;
  }
  // Every entry of the run folder but the leak-state file.
  std::vector<std::string> strays() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root_ / "run")) {
      if (e.path().filename() != "leakstate.json") out.push_back(e.path().filename().string());
    }
    return out;
  }

  fs::path root_;
};

}  // namespace tessaline::testing
