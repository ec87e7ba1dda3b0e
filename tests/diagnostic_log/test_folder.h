// A fresh %APPDATA% and simulated host folder per test, and file helpers.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "vpn/client/cmd/tessaline/diag/diagnostic_windows.h"
#include "vpn/client/cmd/tessaline/diag/dns_routing_log_windows.h"
#include "tests/support/scoped_install.h"

namespace tessaline::testing {

class LogFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/diaglog-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ::setenv("APPDATA", (root_ / "AppData" / "Roaming").c_str(), 1);
    ::setenv("TESSALINE_WINSIM_DIR", (root_ / "host").c_str(), 1);
    ::setenv("TESSALINE_WINSIM_COMPUTERNAME", "TEST-HOST", 1);
    folder_ = root_ / "AppData" / "Roaming" / "Tessaline";
    hooks_.emplace([&] { setDiagnosticLogHooks(hooks()); }, [] { setDiagnosticLogHooks({}); });
    initDiagnosticLog("");  // back to the default role
    setDNSRoutingLogExported(false);
    std::filesystem::remove(logPath());
  }
  void TearDown() override {
    hooks_.reset();
    ::unsetenv("APPDATA");
    ::unsetenv("TESSALINE_WINSIM_DIR");
    ::unsetenv("TESSALINE_WINSIM_COMPUTERNAME");
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // A fixed clock in UTC and zone; tests change them and call apply().
  virtual diagnosticLogHooks hooks() {
    diagnosticLogHooks h;
    h.now = [this] { return now_; };
    h.zoneOffset = [this](std::chrono::system_clock::time_point) { return offset_; };
    h.userProfiles = [] { return std::vector<std::string>{"C:\\Users\\Ivan", ""}; };
    h.rateLimitNow = [this] { return steady_; };
    return h;
  }

  std::filesystem::path logPath() const { return folder_ / "diagnostic.log"; }

  static std::string readFile(const std::filesystem::path& p) { return testing::readFile(p); }
  static void writeFile(const std::filesystem::path& p, const std::string& data) {
    testing::writeFile(p, data);
  }
  static std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find("\r\n", start);
      if (end == std::string::npos) {
        out.push_back(text.substr(start));
        break;
      }
      out.push_back(text.substr(start, end - start));
      start = end + 2;
    }
    return out;
  }

  std::filesystem::path root_;
  std::filesystem::path folder_;
  std::optional<scopedInstall> hooks_;
  // 2026-03-01T06:05:07.9Z
  std::chrono::system_clock::time_point now_ =
      std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + std::chrono::hours(6) +
      std::chrono::minutes(5) + std::chrono::milliseconds(7900);
  std::chrono::seconds offset_{3 * 3600};
  std::chrono::steady_clock::time_point steady_{};
};

}  // namespace tessaline::testing
