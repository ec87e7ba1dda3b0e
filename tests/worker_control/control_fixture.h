// A fresh simulated host per test, and children of this binary that are
// ended and reaped whatever the test's outcome.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/utf16.h"
#include "platform/win/processthreadsapi.h"
#include "platform/win/shellapi.h"
#include "platform/win/synchapi.h"
#include "platform/win/unique_handle.h"
#include "testbed/topology/topology.h"
#include "vpn/client/cmd/tessaline/worker/run_folder_windows.h"

namespace tessaline::testing {

namespace fs = std::filesystem;

inline std::u16string wide(const std::string& s) {
  return *base::toUtf16(s);
}

class hostFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("worker-control-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    // A parameterised test's name holds a slash, which makes root_ two levels deep, so the parents
    // must be created as well.
    fs::create_directories(root_ / "host");
    ::setenv("TESSALINE_WINSIM_DIR", (root_ / "host").c_str(), 1);
    ::setenv("APPDATA", (root_ / "AppData" / "Roaming").c_str(), 1);
    ::setenv("USERPROFILE", root_.c_str(), 1);
  }
  void TearDown() override {
    // A zero wait only polls. Children still running are killed and given up to 10 s to end before
    // root_ is deleted, since they may still write there; closing a handle alone ends no process.
    for (auto& p : children_) {
      if (win::WaitForSingleObject(p.get(), 0) == win::WAIT_TIMEOUT) {
        win::TerminateProcess(p.get(), 1);
        win::WaitForSingleObject(p.get(), 10000);
      }
    }
    children_.clear();
    fs::remove_all(root_);
  }

  // Starts this binary (or another program); the fixture keeps the handle.
  win::HANDLE launch(const std::vector<std::string>& args, bool elevated,
                     const std::string& program = "") {
    std::string params;
    // Each argument is quoted without escaping, so it must hold no quote and must not end in a
    // backslash.
    for (const auto& a : args) params += "\"" + a + "\" ";
    // The link is resolved here, because /proc/self/exe names whichever process opens it.
    auto file = wide(program.empty() ? fs::read_symlink("/proc/self/exe").string() : program);
    auto p = wide(params);
    auto verb = wide(elevated ? "runas" : "open");
    win::SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    // Without this flag no process handle comes back in hProcess.
    info.fMask = win::SEE_MASK_NOCLOSEPROCESS;
    info.lpVerb = verb.c_str();
    info.lpFile = file.c_str();
    info.lpParameters = p.c_str();
    EXPECT_TRUE(win::ShellExecuteExW(&info)) << win::GetLastError();
    // The fixture owns the handle from here on; the returned copy is valid until TearDown and must
    // not be closed by the caller.
    children_.emplace_back(info.hProcess);
    return info.hProcess;
  }

  std::string eventName(const std::string& what) {
    return "Local\\tsl-control-" + std::to_string(::getpid()) + "-" + what;
  }
  // Manual-reset and unset at first, so a signal sent before the test waits is kept. Create it
  // before launching the child, whose signalEvent opens an existing event and otherwise does
  // nothing.
  win::uniqueHandle event(const std::string& what) {
    return win::uniqueHandle(
        win::CreateEventW(nullptr, win::TRUE, win::FALSE, wide(eventName(what)).c_str()));
  }

  // The diagnostic log's messages, without their time stamps.
  std::vector<std::string> logMessages() const {
    std::ifstream in(root_ / "AppData/Roaming/Tessaline/diagnostic.log", std::ios::binary);
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // Cuts after the first bracket and space: "[12:00] ready" gives "ready", and a line without
      // them is dropped.
      if (auto at = line.find("] "); at != std::string::npos) out.push_back(line.substr(at + 2));
    }
    return out;
  }

  fs::path root_;
  std::vector<win::uniqueHandle> children_;
};

// A host fixture inside a testbed client namespace of its own.
class namespaceHostFixture : public hostFixture {
 protected:
  void SetUp() override {
    hostFixture::SetUp();
    // A skip or a failed assertion leaves only this function, with the remaining members still
    // unset, so a derived SetUp has to check for it.
    if (!testbed::topologySupported()) GTEST_SKIP() << "needs root and network namespaces";
    testbed::TopologyOptions options;
    options.teredo = false;
    options.hostDir = (root_ / "host").string();
    auto t = testbed::Topology::build(options);
    ASSERT_TRUE(t) << t.error().message();
    topo_ = std::move(*t);
    auto s = testbed::NamespaceScope::enter(topo_->clientNamespace());
    ASSERT_TRUE(s) << s.error().message();
    scope_ = std::move(*s);
    runFolder_ = *runDir();
  }
  void TearDown() override {
    hostFixture::TearDown();
    // The children have ended by now, and the scope is left before the topology whose namespace it
    // entered is torn down.
    scope_.reset();
    topo_.reset();
  }

  std::unique_ptr<testbed::Topology> topo_;
  std::unique_ptr<testbed::NamespaceScope> scope_;
  std::string runFolder_;
};

}  // namespace tessaline::testing
