// Crash sweeps of the scenario tool on one topology: a traced dry run gives
// the K mutating calls of a sequence; killed before and after each chosen
// one, a recovery in a fresh process must succeed, leave no leak-state file
// and bring the host back to its snapshot.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/winsim/crash_points.h"
#include "platform/winsim/net_faults.h"
#include "platform/winsim/state_store.h"
#include "testbed/snapshot/snapshot.h"
#include "testbed/topology/build_tree.h"
#include "tests/winsim_net/net_fixture.h"

namespace leakcrash {

namespace cp = winsim::crashpoint;
namespace snap = tessaline::testbed::snapshot;
namespace fs = std::filesystem;

struct sweepPlan {
  std::string mode;
  // The call that sets the barrier, and a prefix of the snapshot lines a
  // crash with the barrier up leaves changed (a route line: a default route).
  std::string barrierCall = "DeleteIpForwardEntry2";
  std::string barrierLine = "route ";
  // The sequence re-creates an interface under a new LUID: the snapshots are
  // compared with the interface records' LUIDs left out (the kernel name
  // still tells each record).
  bool renumbers = false;
  // Every call, or only the first, middle and last.
  bool everyCall = true;
  // Of every call, only those at offset, offset + stride, ... (so a long
  // sweep splits into tests that run side by side).
  size_t offset = 0, stride = 1;
};

inline void PrintTo(const sweepPlan& p, std::ostream* os) {
  *os << p.mode;
}

// A crash between creating the temporary file and moving it leaves that file
// behind; nothing reads it, so the comparison passes over it.
inline snap::Lines comparable(const snap::Lines& lines, bool renumbers) {
  static const std::regex luid("^if luid=0x[0-9a-f]+ ");
  snap::Lines out;
  for (const auto& l : lines) {
    if (l.rfind("file .leakstate-", 0) == 0) continue;
    out.push_back(renumbers ? std::regex_replace(l, luid, "if luid=* ") : l);
  }
  return out;
}

inline std::vector<std::string> traceLines(const std::string& file) {
  std::ifstream in(file);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Where a sweep's time goes (wall and CPU, this process's and its reaped
// children's), printed as the test ends: a sweep made shorter must show which
// of its parts it cut.
class sweepTimes {
 public:
  struct spent {
    std::chrono::steady_clock::duration wall{};
    double cpu = 0;
    int times = 0;
  };
  class scope {
   public:
    scope(sweepTimes& t, const char* part)
        : t_(t), part_(part), wall_(std::chrono::steady_clock::now()), cpu_(cpuNow()) {}
    ~scope() {
      auto& s = t_.parts_[part_];
      s.wall += std::chrono::steady_clock::now() - wall_;
      s.cpu += cpuNow() - cpu_;
      ++s.times;
    }
    scope(const scope&) = delete;
    scope& operator=(const scope&) = delete;

   private:
    sweepTimes& t_;
    std::string part_;
    std::chrono::steady_clock::time_point wall_;
    double cpu_;
  };
  std::string text() const {
    std::string out;
    for (const auto& [part, s] : parts_) {
      char line[160];
      std::snprintf(line, sizeof line, "%s%s %.1f s wall, %.1f s CPU, %d times",
                    out.empty() ? "" : "; ", part.c_str(),
                    std::chrono::duration<double>(s.wall).count(), s.cpu, s.times);
      out += line;
    }
    return out;
  }

 private:
  static double cpuNow() {
    double total = 0;
    for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
      rusage u{};
      ::getrusage(who, &u);
      for (const timeval& tv : {u.ru_utime, u.ru_stime}) total += tv.tv_sec + tv.tv_usec / 1e6;
    }
    return total;
  }
  std::map<std::string, spent> parts_;
};

// TESSALINE_CRASH_POINTS=ends makes a sweep of every call take the first,
// middle and last of its own share only: the sanitizer stage runs it so,
// while the normal stage and the long runs keep every call.
inline bool endsOnly() {
  const char* v = std::getenv("TESSALINE_CRASH_POINTS");
  return v && std::string(v) == "ends";
}

// Of the calls offset, offset + stride, ... below count: every one, or the
// first, middle and last of them.
inline std::vector<size_t> chosen(size_t count, bool every, size_t offset = 0, size_t stride = 1) {
  std::vector<size_t> share;
  for (size_t i = offset; i < count; i += stride) share.push_back(i);
  if (every && !endsOnly()) return share;
  std::vector<size_t> out;
  for (size_t j = 0; j < share.size(); ++j)
    if (j == 0 || j == share.size() / 2 || j + 1 == share.size()) out.push_back(share[j]);
  return out;
}

class LeakCrashSweep : public nettest::ClientNamespaceTest {
 protected:
  void SetUp() override {
    {
      sweepTimes::scope t(times, "topology");
      ClientNamespaceTest::SetUp();
    }
    if (IsSkipped() || HasFatalFailure()) return;
    char tmpl[] = "/tmp/tsl-leak-sweep-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
    runFolder = root + "/run";
    fs::create_directories(runFolder);
    fs::create_directories(root + "/appdata");
    trace = root + "/trace";
  }
  void TearDown() override {
    if (topo) (void)winsim::netfaults::clearAll();
    std::error_code ec;
    if (!root.empty()) fs::remove_all(root, ec);
    {
      sweepTimes::scope t(times, "teardown");
      ClientNamespaceTest::TearDown();
    }
    std::printf("sweep times: %s\n", times.text().c_str());
  }

  // The tool's exit code (128 + signal when killed). Faults a killed run
  // armed in the host state die with it.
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
    sweepTimes::scope t(times, mode == "recover" ? "recover" : "scenario");
    auto child = tessaline::testbed::ChildProcess::start(
        {.argv = {tessaline::testbed::builtFile(LEAK_SCENARIO), mode, runFolder},
         .netns = topo->clientNamespace(),
         .env = env});
    EXPECT_TRUE(child) << child.error().message();
    if (!child) return -1;
    auto code = child->waitFor(std::chrono::seconds(60));
    EXPECT_TRUE(code) << mode << " hangs";
    EXPECT_FALSE(winsim::netfaults::clearAll());
    return code.value_or(-1);
  }
  int killedAt(const std::string& mode, const std::string& spec) {
    return tool(mode, {std::string(cp::kCrashEnv) + "=" + spec});
  }
  // Only the kinds of line named (their first word), or all.
  snap::Lines snapshot(bool renumbers = false, std::vector<std::string> only = {}) {
    sweepTimes::scope t(times, only.empty() ? "snapshot" : "barrier look");
    auto lines = snap::take({topo->clientNamespace(), topo->hostDir(), runFolder, only});
    EXPECT_TRUE(lines) << lines.error().message();
    snap::Lines out = lines ? comparable(*lines, renumbers) : snap::Lines{};
    if (passOver) std::erase_if(out, passOver);
    return out;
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
  // afterRecovery runs each time a recovery succeeded, for checks of a
  // sweep's own.
  void expectRecovered(const snap::Lines& base, const std::string& after, bool renumbers = false) {
    ASSERT_EQ(tool("recover"), 0) << "recovery after " << after;
    EXPECT_FALSE(fs::exists(runFolder + "/leakstate.json")) << after;
    if (beforeCompare) beforeCompare(after);
    auto d = snap::diff(base, snapshot(renumbers));
    EXPECT_TRUE(d.empty()) << "recovery after " << after << " left:\n" << d.text();
    if (afterRecovery) afterRecovery(after);
  }
  // Only the barrier's kind of line is read: a line of that kind gone from
  // base is gone from it whatever the other kinds show, and the recovery's
  // full snapshot follows anyway.
  bool barrierLeftUp(const snap::Lines& base, const sweepPlan& plan) {
    const std::string kind = plan.barrierLine.substr(0, plan.barrierLine.find(' '));
    snap::Lines before;
    for (const auto& l : base)
      if (l.rfind(kind + " ", 0) == 0) before.push_back(l);
    auto left = snap::diff(before, snapshot(plan.renumbers, {kind}));
    return std::any_of(left.removed.begin(), left.removed.end(), [&](const std::string& l) {
      return l.rfind(plan.barrierLine, 0) == 0 &&
             (plan.barrierLine != "route " || l.find("default") != std::string::npos);
    });
  }

  // The chosen crash points of a sequence, before and after, each recovered.
  void sweep(const sweepPlan& plan) {
    SCOPED_TRACE(plan.mode);
    const snap::Lines base = snapshot(plan.renumbers);
    auto calls = tracedCalls(plan.mode);
    ASSERT_FALSE(calls.empty());
    ASSERT_TRUE(std::any_of(calls.begin(), calls.end(), [&](const std::string& c) {
      return c.rfind(plan.barrierCall + ":", 0) == 0;
    })) << "the scenario never set its barrier";
    expectRecovered(base, "the dry run", plan.renumbers);
    size_t points = 0, leftUp = 0;
    for (size_t i : chosen(calls.size(), plan.everyCall, plan.offset, plan.stride)) {
      for (const char* phase : {"before", "after"}) {
        std::string spec = calls[i] + ":" + phase;
        SCOPED_TRACE(plan.mode + " killed at " + spec);
        ASSERT_EQ(killedAt(plan.mode, spec), 128 + SIGKILL);
        ++points;
        if (barrierLeftUp(base, plan)) ++leftUp;
        expectRecovered(base, spec, plan.renumbers);
        if (HasFatalFailure()) return;
      }
    }
    EXPECT_GT(leftUp, 0u) << "no crash point left the barrier up";
    std::printf("%s: K=%zu, %zu crash points, %zu left the barrier up\n", plan.mode.c_str(),
                calls.size(), points, leftUp);
  }

  // The crash at spec leaves a record for the recovery to act on; the
  // recovery itself is killed at its chosen calls, and the next one must
  // finish the work.
  void killedRecoveries(const std::string& mode, const std::string& spec, bool everyCall) {
    SCOPED_TRACE(mode + " killed at " + spec);
    const snap::Lines base = snapshot();
    ASSERT_EQ(killedAt(mode, spec), 128 + SIGKILL);
    ASSERT_TRUE(fs::exists(runFolder + "/leakstate.json"));
    auto recovery = tracedCalls("recover");
    ASSERT_FALSE(recovery.empty());
    if (beforeCompare) beforeCompare("the traced recovery");
    size_t points = 0, killed = 0;
    for (size_t i : chosen(recovery.size(), everyCall)) {
      for (const char* phase : {"before", "after"}) {
        std::string at = recovery[i] + ":" + phase;
        SCOPED_TRACE("recovery killed at " + at);
        ASSERT_EQ(killedAt(mode, spec), 128 + SIGKILL);
        // A scenario with a thread of its own (a monitor) may leave a record
        // whose recovery takes a shorter path than the traced one and never
        // reaches the point; it must then simply succeed.
        int rc = tool("recover", {std::string(cp::kCrashEnv) + "=" + at});
        ASSERT_TRUE(rc == 128 + SIGKILL || rc == 0) << rc;
        ++points;
        if (rc != 0) ++killed;
        expectRecovered(base, at, false);
        if (HasFatalFailure()) return;
      }
    }
    EXPECT_GT(killed, 0u) << "no recovery was killed";
    std::printf("recovery after %s at %s: K=%zu, %zu of %zu points reached\n", mode.c_str(),
                spec.c_str(), recovery.size(), killed, points);
  }
  // The last DNS write of the combined mutation's apply: every barrier is up
  // and recorded. Its writes and the teardown's come as one run, the same
  // number each.
  std::string everyBarrierUp() {
    auto calls = tracedCalls("combined");
    size_t writes = std::count_if(calls.begin(), calls.end(), [](const std::string& c) {
      return c.rfind("SetInterfaceDnsSettings:", 0) == 0;
    });
    EXPECT_GT(writes, 0u);
    EXPECT_FALSE(fs::exists(runFolder + "/leakstate.json"));
    return "SetInterfaceDnsSettings:" + std::to_string(writes / 2) + ":after";
  }

  // Kills the mode before calls[from] and after each of calls[from, to), and
  // recovers each time. Between one mutating call's end and the next one's
  // start the host does not change, so being killed before a later call
  // leaves what being killed after the one before it does. The value is the
  // number of crashes after which barrierUp (a cheap look at the host) saw
  // the barrier up. Under endsOnly() only the first, middle and last of them.
  size_t sweepCalls(const std::string& mode, const std::function<bool()>& barrierUp,
                    const snap::Lines& base, const std::vector<std::string>& calls, size_t from,
                    size_t to) {
    std::vector<std::string> all;
    if (from < to) all.push_back(calls[from] + ":before");
    for (size_t i = from; i < to; ++i) all.push_back(calls[i] + ":after");
    std::vector<std::string> specs;
    for (size_t j : chosen(all.size(), true)) specs.push_back(all[j]);
    size_t leftUp = 0;
    for (const auto& spec : specs) {
      SCOPED_TRACE(mode + " killed at " + spec);
      EXPECT_EQ(killedAt(mode, spec), 128 + SIGKILL);
      if (barrierUp()) ++leftUp;
      expectRecovered(base, spec);
      if (HasFailure()) return leftUp;
    }
    std::printf("%s: %zu crash points, %zu left the barrier up\n", mode.c_str(), specs.size(),
                leftUp);
    return leftUp;
  }
  // Every crash point of a mode, after a traced dry run that recovers too.
  size_t sweepEvery(const std::string& mode, const std::function<bool()>& barrierUp) {
    const snap::Lines base = snapshot();
    auto calls = tracedCalls(mode);
    EXPECT_FALSE(calls.empty()) << mode;
    expectRecovered(base, mode + " dry run");
    return sweepCalls(mode, barrierUp, base, calls, 0, calls.size());
  }
  // The client namespace's default routes, both families, as ip prints them.
  std::string defaultRoutes() {
    std::string out;
    for (const char* family : {"-4", "-6"}) {
      auto r = tessaline::testbed::runCommand(
          {"ip", "-n", topo->clientNamespace(), family, "route", "show", "default"});
      EXPECT_TRUE(r) << r.error().message();
      out += r ? *r : "?";
    }
    return out;
  }

  std::function<void(const std::string& after)> afterRecovery;
  // Runs after each successful recovery before the snapshot is compared:
  // checks, and puts back what the world keeps of a recovered crash.
  std::function<void(const std::string& after)> beforeCompare;
  // Snapshot lines a sweep checks on its own and leaves out of the comparison.
  std::function<bool(const std::string& line)> passOver;
  std::string root, runFolder, trace;
  sweepTimes times;
};

// Two adapters and Teredo: two plain IPv6 default routes, the Teredo gate and
// three adapters' DNS.
class CombinedCrashSweep : public LeakCrashSweep {
 protected:
  tessaline::testbed::TopologyOptions options() override {
    return {.variant = tessaline::testbed::Variant::wifiPlusEthernet, .teredo = true};
  }
};

}  // namespace leakcrash
