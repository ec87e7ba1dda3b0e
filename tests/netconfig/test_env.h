// A private host folder and diagnostic log for each test, and a way to read
// the lines the code under test logged.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "vpn/client/cmd/tessaline/diag/diagnostic_windows.h"
#include "tests/support/scoped_install.h"

namespace nctest {

class netconfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/netconfig-test-XXXXXX";
    dir_ = mkdtemp(tmpl);
    std::filesystem::create_directories(dir_ / "host");
    std::filesystem::create_directories(dir_ / "appdata");
    setenv("TESSALINE_WINSIM_DIR", (dir_ / "host").c_str(), 1);
    tessaline::diagnosticLogHooks hooks;
    std::string folder = (dir_ / "appdata").string();
    hooks.folder = [folder]() -> base::Result<std::string> { return folder; };
    hooks_.emplace([hooks] { tessaline::setDiagnosticLogHooks(hooks); },
                   [] { tessaline::setDiagnosticLogHooks({}); });
  }
  void TearDown() override {
    hooks_.reset();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  std::string logText() const {
    std::ifstream in(dir_ / "appdata" / "diagnostic.log", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool logged(const std::string& part) const { return logText().find(part) != std::string::npos; }

  std::filesystem::path dir_;
  std::optional<tessaline::testing::scopedInstall> hooks_;
};

}  // namespace nctest
