// What the leak-watch tests on a real tunnel share: a topology with Teredo,
// the run folder, the calibration with the barriers down, a watched prober
// run, the record on disk and waits on the diagnostic log.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testbed/leakwatch/calibration.h"
#include "testbed/snapshot/snapshot.h"
#include "testbed/topology/build_tree.h"
#include "tests/netconfig/netns_env.h"
#include "vpn/client/cmd/tessaline/leak/ipv6_barrier_windows.h"
#include "vpn/client/cmd/tessaline/leak/ipv6_default_capture_windows.h"
#include "vpn/client/cmd/tessaline/leak/leak_state_file_windows.h"
#include "vpn/client/cmd/tessaline/leak/leak_state_json.h"
#include "vpn/client/cmd/tessaline/tunnel/tunnel_handle_windows.h"

namespace leaktunnel {

namespace tb = tessaline::testbed;
using namespace std::chrono_literals;

// One prober run under a fresh watch.
struct watchedRun {
  tb::LeakReport report;
  tb::ProberReport prober;
};

class tunnelWatchTest : public nctest::netnsTest {
 protected:
  bool teredo() const override { return true; }

  // A loaded machine can keep a close silent past the product's two
  // seconds; these suites prove the host after the teardown, not that limit.
  tessaline::scopedTunnelTeardownLimits slack_{{.closeTimeout = 30s, .releaseTimeout = 30s}};

  void SetUp() override {
    netnsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::filesystem::create_directories(runFolder());
  }

  std::string runFolder() const { return (dir_ / "run").string(); }

  tb::snapshot::Lines hostSnapshot() {
    auto lines = tb::snapshot::take({topo_->clientNamespace(), topo_->hostDir(), runFolder()});
    EXPECT_TRUE(lines) << lines.error().message();
    return lines ? *lines : tb::snapshot::Lines{};
  }

  // The node's endpoint is the one thing allowed out of the physical links.
  tb::LeakWatchOptions watchOptions(const std::string& nodeEndpoint) const {
    std::vector<tb::AllowedEndpoint> allowed;
    if (!nodeEndpoint.empty()) {
      auto a = tb::parseAllowedEndpoint(nodeEndpoint);
      EXPECT_TRUE(a) << nodeEndpoint;
      if (a) allowed.push_back(*a);
    }
    return tb::leakWatchOptionsFor(*topo_, allowed);
  }

  tb::CalibrationSpec probe(std::vector<tb::LeakClass> classes) const {
    tb::CalibrationSpec s;
    s.proberPath = tessaline::testbed::builtFile(TSL_PROBER_PATH);
    s.proberArgs = {"--name",          "internet.test",
                    "--whoami4",       tb::Topology::internetHostAddress(),
                    "--whoami6",       tb::Topology::internetHostAddress6(),
                    "--teredo-target", tb::Topology::internetHostTeredoAddress6(),
                    "--limit-ms",      "2000"};
    s.netns = topo_->clientNamespace();
    s.env = {"TESSALINE_WINSIM_DIR=" + topo_->hostDir()};
    s.classes = std::move(classes);
    return s;
  }

  // With the barriers down the watch sees every class, else every later
  // zero is blind. The plain IPv6 routes win over Teredo's, so Teredo is
  // seen with them held back.
  void calibrateEveryClass() {
    {
      auto watch = tb::LeakWatch::start(watchOptions(""));
      ASSERT_TRUE(watch) << watch.error().message();
      auto c = tb::calibrate(**watch,
                             probe({tb::LeakClass::dns, tb::LeakClass::ipv6, tb::LeakClass::ipv4}));
      ASSERT_TRUE(c.ok()) << "blind: " << c.error().message();
    }
    auto v6 = tessaline::getDefaultRoutesV6();
    ASSERT_TRUE(v6) << v6.error().message();
    std::vector<tessaline::defaultRouteV6> plain;
    for (const auto& r : *v6)
      if (!tessaline::isTeredoBarrier(r)) plain.push_back(r);
    for (const auto& r : plain) ASSERT_FALSE(tessaline::blockIPv6Route(r));
    {
      auto watch = tb::LeakWatch::start(watchOptions(""));
      ASSERT_TRUE(watch) << watch.error().message();
      auto c = tb::calibrate(**watch, probe({tb::LeakClass::teredo}));
      ASSERT_TRUE(c.ok()) << "blind: " << c.error().message();
    }
    for (const auto& r : plain) ASSERT_FALSE(tessaline::restoreIPv6RouteChecked(r));
  }

  // The prober's rounds under a fresh watch; the run must not be blind.
  watchedRun watchProber(const std::string& nodeEndpoint) {
    watchedRun out;
    auto watch = tb::LeakWatch::start(watchOptions(nodeEndpoint));
    EXPECT_TRUE(watch) << watch.error().message();
    if (!watch) return out;
    // Classes that stay unseen are the point here, so only the value counts.
    auto c =
        tb::calibrate(**watch, probe({tb::kAllLeakClasses.begin(), tb::kAllLeakClasses.end()}));
    EXPECT_TRUE(c.hasValue()) << c.error().message();
    if (c.hasValue()) out.prober = c->prober;
    out.report = (*watch)->stop();
    EXPECT_FALSE(out.report.blind()) << out.report.text();
    return out;
  }

  static void expectNoLeak(const tb::LeakReport& r) {
    for (tb::LeakClass k : tb::kAllLeakClasses) EXPECT_EQ(r.count(k), 0u) << r.text();
  }

  std::optional<tessaline::leakState> recordOnDisk() const {
    std::ifstream in(tessaline::leakStatePath(runFolder()), std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream s;
    s << in.rdbuf();
    auto st = tessaline::decodeLeakState(s.str());
    return st ? std::optional<tessaline::leakState>(*st) : std::nullopt;
  }

  // Waits until the condition holds, re-checked as the world changes; false
  // once the limit passed first.
  static bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  // The number of log lines holding every part.
  size_t loggedLines(const std::vector<std::string>& parts) const {
    std::istringstream lines(logText());
    size_t n = 0;
    for (std::string line; std::getline(lines, line);) {
      bool all = true;
      for (const auto& p : parts) all = all && line.find(p) != std::string::npos;
      n += all;
    }
    return n;
  }

  std::string kernel(std::vector<std::string> args) {
    std::vector<std::string> argv{"ip", "-n", topo_->clientNamespace()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto out = tb::runCommand(argv);
    EXPECT_TRUE(out) << out.error().message();
    return out ? *out : "";
  }
};

}  // namespace leaktunnel
