// Crash injection over the barriers as write-ahead mutations: a
// traced dry run of the scenario gives its K mutating calls; killed before
// and after each one, a recovery in a fresh process must succeed, leave no
// leak-state file and bring the host back to its snapshot.
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/winsim/crash_points.h"
#include "platform/winsim/state_store.h"
#include "testbed/snapshot/snapshot.h"
#include "tests/winsim_net/net_fixture.h"

namespace {

namespace cp = winsim::crashpoint;
namespace snap = tessaline::testbed::snapshot;
namespace fs = std::filesystem;

// A crash between creating the temporary file and moving it leaves that file
// behind; nothing reads it, so the comparison passes over it.
snap::Lines withoutStrayTemps(const snap::Lines& lines) {
  snap::Lines out;
  for (const auto& l : lines) {
    if (l.rfind("file .leakstate-", 0) == 0) continue;
    out.push_back(l);
  }
  return out;
}

std::vector<std::string> traceLines(const std::string& file) {
  std::ifstream in(file);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class LeakCrashRecovery : public nettest::ClientNamespaceTest {
 protected:
  void SetUp() override {
    ClientNamespaceTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    char tmpl[] = "/tmp/tsl-leak-crash-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
    runFolder = root + "/run";
    fs::create_directories(runFolder);
    fs::create_directories(root + "/appdata");
    trace = root + "/trace";
  }
  void TearDown() override {
    std::error_code ec;
    if (!root.empty()) fs::remove_all(root, ec);
    ClientNamespaceTest::TearDown();
  }

  // The tool's exit code (128 + signal when killed).
  int tool(const std::string& mode, std::vector<std::string> env = {}) {
    env.push_back(std::string(winsim::kHostDirEnv) + "=" + topo->hostDir());
    env.push_back("APPDATA=" + root + "/appdata");
    env.push_back("LOCALAPPDATA=" + root + "/appdata");
    for (std::string name : {cp::kCrashEnv, cp::kTraceEnv}) {
      if (std::none_of(env.begin(), env.end(),
                       [&](const std::string& e) { return e.rfind(name + "=", 0) == 0; })) {
        env.push_back(name + "=");
      }
    }
    auto child = tessaline::testbed::ChildProcess::start(
        {.argv = {LEAK_SCENARIO, mode, runFolder}, .netns = topo->clientNamespace(), .env = env});
    EXPECT_TRUE(child) << child.error().message();
    if (!child) return -1;
    auto code = child->waitFor(std::chrono::seconds(60));
    EXPECT_TRUE(code) << mode << " hangs";
    return code.value_or(-1);
  }
  snap::Lines snapshot() {
    auto lines = snap::take({topo->clientNamespace(), topo->hostDir(), runFolder});
    EXPECT_TRUE(lines) << lines.error().message();
    return lines ? withoutStrayTemps(*lines) : snap::Lines{};
  }
  // "<call>:<n>" of each mutating call of a traced run.
  std::vector<std::string> tracedCalls(const std::string& mode) {
    fs::remove(trace);
    EXPECT_EQ(tool(mode, {std::string(cp::kTraceEnv) + "=" + trace}), 0) << mode;
    std::vector<std::string> specs;
    std::map<std::string, int> seen;
    for (const auto& line : traceLines(trace)) {
      std::string call = line.substr(0, line.find(' '));
      specs.push_back(call + ":" + std::to_string(++seen[call]));
    }
    return specs;
  }
  void expectRecovered(const snap::Lines& base, const std::string& after) {
    ASSERT_EQ(tool("recover"), 0) << "recovery after " << after;
    EXPECT_FALSE(fs::exists(runFolder + "/leakstate.json")) << after;
    auto d = snap::diff(base, snapshot());
    EXPECT_TRUE(d.empty()) << "recovery after " << after << " left:\n" << d.text();
  }
  // Every crash point of a scenario, before and after, recovered each time.
  // barrierCall is the call that sets the barrier; barrierLine a prefix of
  // the snapshot lines a crash with the barrier up leaves changed.
  void sweep(const std::string& mode, const std::string& barrierCall = "DeleteIpForwardEntry2",
             const std::string& barrierLine = "route ") {
    const snap::Lines base = snapshot();
    auto calls = tracedCalls(mode);
    ASSERT_FALSE(calls.empty());
    EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [&](const std::string& c) {
      return c.rfind(barrierCall + ":", 0) == 0;
    })) << "the scenario never set its barrier";
    expectRecovered(base, "the dry run");
    size_t leftBlocked = 0;  // crashes that left a route missing for the recovery
    for (const auto& call : calls) {
      for (const char* phase : {"before", "after"}) {
        std::string spec = call + ":" + phase;
        SCOPED_TRACE(mode + " killed at " + spec);
        ASSERT_EQ(tool(mode, {std::string(cp::kCrashEnv) + "=" + spec}), 128 + SIGKILL);
        auto left = snap::diff(base, snapshot());
        if (std::any_of(left.removed.begin(), left.removed.end(), [&](const std::string& l) {
              return l.rfind(barrierLine, 0) == 0 &&
                     (barrierLine != "route " || l.find("default") != std::string::npos);
            })) {
          ++leftBlocked;
        }
        expectRecovered(base, spec);
        if (HasFatalFailure()) return;
      }
    }
    EXPECT_GT(leftBlocked, 0u) << "no crash point left the barrier up";
    std::printf("%s: %zu crash points, %zu left the barrier up\n", mode.c_str(), calls.size() * 2,
                leftBlocked);
  }

  std::string root, runFolder, trace;
};

TEST_F(LeakCrashRecovery, KillSwitchMutationsRecoverFromEveryCrashPoint) {
  sweep("ipv4");
}

TEST_F(LeakCrashRecovery, UndoneKillSwitchMutationRecoversFromEveryCrashPoint) {
  sweep("ipv4-undo");
}

// Plain IPv6 default routes only: the Teredo gate has a barrier of its own.
class LeakCrashRecoveryWithoutTeredo : public LeakCrashRecovery {
 protected:
  tessaline::testbed::TopologyOptions options() override { return {.teredo = false}; }
};

TEST_F(LeakCrashRecoveryWithoutTeredo, IPv6BarrierRecoversFromEveryCrashPoint) {
  sweep("ipv6");
}

TEST_F(LeakCrashRecovery, DNSBarrierRecoversFromEveryCrashPoint) {
  sweep("dns", "SetInterfaceDnsSettings", "if ");
}

// Two physical routes: crashes between their deletes leave one route of two.
class LeakCrashRecoveryTwoAdapters : public LeakCrashRecovery {
 protected:
  tessaline::testbed::TopologyOptions options() override {
    return {.variant = tessaline::testbed::Variant::wifiPlusEthernet};
  }
};

TEST_F(LeakCrashRecoveryTwoAdapters, KillSwitchOverTwoRoutesRecoversFromEveryCrashPoint) {
  sweep("ipv4");
}

// The recovery itself killed at each of its calls: the next recovery finishes
// the work.
TEST_F(LeakCrashRecovery, KilledRecoveryIsFinishedByTheNext) {
  const snap::Lines base = snapshot();
  auto scenario = tracedCalls("ipv4");
  auto firstDelete = std::find_if(scenario.begin(), scenario.end(), [](const std::string& c) {
    return c.rfind("DeleteIpForwardEntry2:", 0) == 0;
  });
  ASSERT_NE(firstDelete, scenario.end());
  const std::string blockedSpec = *firstDelete + ":after";
  expectRecovered(base, "the dry run");

  ASSERT_EQ(tool("ipv4", {std::string(cp::kCrashEnv) + "=" + blockedSpec}), 128 + SIGKILL);
  auto recovery = tracedCalls("recover");
  ASSERT_FALSE(recovery.empty());
  for (const auto& call : recovery) {
    for (const char* phase : {"before", "after"}) {
      std::string spec = call + ":" + phase;
      SCOPED_TRACE("recovery killed at " + spec);
      ASSERT_EQ(tool("ipv4", {std::string(cp::kCrashEnv) + "=" + blockedSpec}), 128 + SIGKILL);
      ASSERT_EQ(tool("recover", {std::string(cp::kCrashEnv) + "=" + spec}), 128 + SIGKILL);
      expectRecovered(base, spec);
      if (HasFatalFailure()) return;
    }
  }
}

}  // namespace
