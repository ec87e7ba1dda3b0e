// Crash points: a traced dry run of a scripted child gives its K mutating
// calls; killing it before and after each one, then recovering in a fresh
// process, must leave exactly the effects of the calls made so far.
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <gmock/gmock.h>
#include "platform/winsim/crash_points.h"
#include "testbed/snapshot/snapshot.h"

#include "platform/winsim/state_store.h"
#include "testbed/topology/build_tree.h"
#include "tests/winsim_net/net_fixture.h"

namespace {

namespace cp = winsim::crashpoint;
namespace snap = tessaline::testbed::snapshot;

TEST(CrashSpec, ParsesOnlyWellFormedSpecs) {
  struct Case {
    const char* text;
    bool ok;
    const char* call;
    int nth;
    cp::Phase phase;
  } cases[] = {
      {"CreateIpForwardEntry2:3:before", true, "CreateIpForwardEntry2", 3, cp::Phase::before},
      {"netsh:1:after", true, "netsh", 1, cp::Phase::after},
      {"RegSetValueExW:12:after", true, "RegSetValueExW", 12, cp::Phase::after},
      {"GetIfEntry2:1:before", false},  // reads change nothing
      {"CreateFileW:0:before", false},
      {"CreateFileW:-1:before", false},
      {"CreateFileW:x:before", false},
      {"CreateFileW:1:during", false},
      {"CreateFileW:1", false},
      {"CreateFileW::before", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto spec = cp::parseCrashSpec(c.text);
    ASSERT_EQ(static_cast<bool>(spec), c.ok) << (spec ? "" : spec.error().message());
    if (!c.ok) continue;
    EXPECT_EQ(spec->call, c.call);
    EXPECT_EQ(spec->nth, c.nth);
    EXPECT_EQ(spec->phase, c.phase);
  }
}

struct Step {
  const char* call;
  const char* shows;   // a text the snapshot diff of the step holds; null: no lasting effect
  const char* traced;  // a text of the step's trace line, its arguments as the call saw them
};

// The script's calls in order (crash_script.cpp).
const Step kScript[] = {
    {"CreateIpForwardEntry2", "10.77.0.0/16", " 10.77.0.0/16 via 0.0.0.0 metric=5"},
    {"SetInterfaceDnsSettings", "NameServer=\"10.77.0.53\"", " servers=\"10.77.0.53\""},
    {"CreateFileW", "file state.tmp", "state.tmp"},
    {"FlushFileBuffers", nullptr, " handle=0x"},
    {"MoveFileExW", "file state.json", "state.json"},
    {"CreateUnicastIpAddressEntry", "10.77.1.2/24", " 10.77.1.2/24"},
    {"SetIpInterfaceEntry", "metric4=40", " v4 metric=40 auto=0"},
    {"DeleteIpForwardEntry2", "10.77.0.0/16", " 10.77.0.0/16 via 0.0.0.0 metric=5"},
    {"DeleteFileW", "file state.json", "state.json"},
};

class CrashSweepTest : public nettest::ClientNamespaceTest {
 protected:
  void SetUp() override {
    ClientNamespaceTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    char tmpl[] = "/tmp/tsl-crash-run-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    runFolder = tmpl;
    trace = runFolder + ".trace";
    win::MIB_IPINTERFACE_ROW row;
    win::InitializeIpInterfaceEntry(&row);
    row.Family = AF_INET;
    row.InterfaceLuid.Value = eth().luid;
    ASSERT_EQ(win::GetIpInterfaceEntry(&row), win::ERROR_SUCCESS);
    metric = row.Metric;
    automatic = row.UseAutomaticMetric != 0;
  }

  void TearDown() override {
    std::error_code ec;
    if (!runFolder.empty()) {
      std::filesystem::remove_all(runFolder, ec);
      std::filesystem::remove(trace, ec);
    }
    ClientNamespaceTest::TearDown();
  }

  // The script's exit code (128 + signal when killed).
  int script(std::vector<std::string> args, std::vector<std::string> env = {}) {
    std::vector<std::string> argv{tessaline::testbed::builtFile(CRASH_SCRIPT), args[0], runFolder,
                                  std::to_string(eth().luid), eth().guid};
    argv.insert(argv.end(), args.begin() + 1, args.end());
    env.push_back(std::string(winsim::kHostDirEnv) + "=" + topo->hostDir());
    // The child gets a crash point or a trace only when the case asks.
    for (std::string name : {cp::kCrashEnv, cp::kTraceEnv})
      if (std::none_of(env.begin(), env.end(),
                       [&](const std::string& e) { return e.rfind(name + "=", 0) == 0; }))
        env.push_back(name + "=");
    auto child = tessaline::testbed::ChildProcess::start(
        {.argv = argv, .netns = topo->clientNamespace(), .env = env});
    EXPECT_TRUE(child) << child.error().message();
    if (!child) return -1;
    auto code = child->waitFor(std::chrono::seconds(60));
    EXPECT_TRUE(code) << "the script hangs";
    return code.value_or(-1);
  }

  snap::Lines snapshot() {
    auto lines = snap::take({topo->clientNamespace(), topo->hostDir(), runFolder});
    EXPECT_TRUE(lines) << lines.error().message();
    return lines ? *lines : snap::Lines{};
  }

  // Recovery in a fresh process, which must bring the host back to base.
  void recover(const snap::Lines& base, const std::string& after) {
    ASSERT_EQ(script({"undo", std::to_string(metric), automatic ? "1" : "0"}), 0) << after;
    auto d = snap::diff(base, snapshot());
    ASSERT_TRUE(d.empty()) << "recovery after " << after << " left:\n" << d.text();
  }

  std::string runFolder, trace;
  unsigned metric = 0;
  bool automatic = false;
};

std::vector<std::string> traceLines(const std::string& file) {
  std::ifstream in(file);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST_F(CrashSweepTest, KillAtEveryMutatingCallLeavesExactlyTheCallsMadeSoFar) {
  const snap::Lines base = snapshot();
  for (const auto& l : base) EXPECT_NE(l.rfind("fw ", 0), 0u) << "firewall rules: " << l;

  // Dry run, traced: the calls in order, each once per line.
  ASSERT_EQ(script({"run"}, {std::string(cp::kTraceEnv) + "=" + trace}), 0);
  auto lines = traceLines(trace);
  const size_t k = std::size(kScript);
  ASSERT_EQ(lines.size(), k);
  std::vector<std::string> specs;  // "<call>:<n>" of each line
  std::map<std::string, int> seen;
  for (size_t i = 0; i < k; ++i) {
    std::string call = lines[i].substr(0, lines[i].find(' '));
    EXPECT_EQ(call, kScript[i].call) << lines[i];
    int n = ++seen[call];
    EXPECT_NE(lines[i].find(" n=" + std::to_string(n) + " "), std::string::npos) << lines[i];
    EXPECT_THAT(lines[i], testing::HasSubstr(kScript[i].traced));
    EXPECT_THAT(lines[i], testing::Not(testing::HasSubstr("%!")));
    specs.push_back(call + ":" + std::to_string(n));
  }
  recover(base, "the dry run");

  // The host after each prefix of the script, run to its end.
  std::vector<snap::Lines> after{base};
  for (size_t i = 1; i <= k; ++i) {
    ASSERT_EQ(script({"run", std::to_string(i)}), 0);
    after.push_back(snapshot());
    auto step = snap::diff(after[i - 1], after[i]);
    if (kScript[i - 1].shows) {
      EXPECT_NE(step.text().find(kScript[i - 1].shows), std::string::npos)
          << kScript[i - 1].call << " shows as:\n"
          << step.text();
    } else {
      EXPECT_TRUE(step.empty()) << step.text();
    }
    recover(base, std::to_string(i) + " steps");
  }

  for (size_t i = 0; i < k; ++i) {
    for (auto [phase, done] : {std::pair{"before", i}, std::pair{"after", i + 1}}) {
      std::string spec = specs[i] + ":" + phase;
      SCOPED_TRACE(spec);
      EXPECT_EQ(script({"run"}, {std::string(cp::kCrashEnv) + "=" + spec}), 128 + SIGKILL);
      auto d = snap::diff(after[done], snapshot());
      EXPECT_TRUE(d.empty()) << "not the effects of the first " << done << " calls:\n" << d.text();
      recover(base, spec);
    }
  }
}

}  // namespace
