// The guarded road killed: the worker, kill switch on, dies at one host call
// of its guard's start, replacement, release or close, and the host comes
// back by the next worker's start-up clean-up or by the recovery role. Each
// row names the call by its count in the worker's own trace; the trace of
// the killed run proves the worker died there.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>

#include "platform/winsim/crash_points.h"
#include "road_fixture.h"
#include "testbed/topology/network_pool.h"
#include "vpn/client/cmd/tessaline/leak/leak_state_file_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/approuter/application_router_windows.h"

namespace tessaline {
namespace {

using namespace std::chrono_literals;
using namespace roadtest;
namespace snap = testbed::snapshot;
namespace cp = winsim::crashpoint;

// Where the worker is when it dies: starting, following a network change,
// closing the machine after its policy was lost, or stopping.
enum class road { start, replacement, loss, stop };
enum class recovery { nextWorker, recoveryRole };

struct crashRow {
  const char* name;
  road at;
  // <call>:<n>:<before|after>, n counted in the worker from its start.
  const char* spec;
  // Part of the traced summary of that call.
  const char* summary;
  // Policy adapters the crash may leave, deconfigured and disabled: neither
  // recovery deletes one. Only a loss row leaves the node's host route, as
  // any crash with the candidate up does: the candidate adds it after the
  // guard's start, the stop deletes it first, and a network change takes it
  // with its gateway.
  size_t adapters;
};

void PrintTo(const crashRow& r, std::ostream* os) {
  *os << r.name;
}

// A kill between two host calls leaves what a kill just after the first
// does; a point without a host call of its own (the watcher registration,
// the router's close) is reached as the nearest call on its side.
const crashRow kRows[] = {
    // The record is written, no barrier yet.
    {"StartAfterWriteAhead", road::start, "DeleteIpForwardEntry2:1:before", "::/0", 0},
    // The policy adapter comes after the barriers.
    {"StartAfterDnsBarrier", road::start, "SetInterfaceDnsSettings:2:after", "servers=\"::1\"", 0},
    {"StartAfterPolicyDefault", road::start, "CreateIpForwardEntry2:1:after",
     "0.0.0.0/0 via 0.0.0.0", 1},
    // The watchers register without a host call; the next one is the
    // candidate's route to the node.
    {"StartDuringWatcherRegistration", road::start, "CreateIpForwardEntry2:2:before", "/32 via", 1},
    {"ReplacementBothPoliciesUp", road::replacement, "CreateIpForwardEntry2:3:after",
     "0.0.0.0/0 via 0.0.0.0", 2},
    {"ReplacementReleasingTheOld", road::replacement, "DeleteIpForwardEntry2:3:after",
     "0.0.0.0/0 via 0.0.0.0", 2},
    // The policy's default deleted by another program: the physical default
    // is in the record before its delete, and the recovery puts it back.
    {"LossBeforeThePhysicalDelete", road::loss, "DeleteIpForwardEntry2:2:before",
     "0.0.0.0/0 via 192.", 1},
    {"LossAfterThePhysicalDelete", road::loss, "DeleteIpForwardEntry2:2:after",
     "0.0.0.0/0 via 192.", 1},
    {"ReleaseAtTheDisable", road::stop, "netsh:1:before", "admin=disabled", 1},
    // The router closes beside the disable; once the disable is done only
    // its close and the physical restores remain.
    {"ReleaseAtTheRouterClose", road::stop, "netsh:1:after", "admin=disabled", 1},
    // The close restores once the release is verified, without waiting for
    // the router's own close, which may still hold its adapter.
    {"CloseBetweenIPv6AndDns", road::stop, "CreateIpForwardEntry2:3:after", "::/0 via", 1},
    {"CloseBeforeTheReservationClose", road::stop, "SetInterfaceDnsSettings:5:after",
     "v6 servers=\"\"", 1},
    {"CloseBeforeTheLeakStateRemoval", road::stop, "DeleteFileW:1:before", "leakstate.json", 1},
};

// The policy router's adapters: its name, a suffix of its own.
const std::string policyAdapter = std::string(applicationRouterDefaultTunName) + "-";

// Nothing holds the barrier's port on either loopback.
bool port53Free() {
  for (int family : {AF_INET, AF_INET6}) {
    for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
      int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
      if (fd < 0) return false;
      sockaddr_storage ss{};
      socklen_t len;
      if (family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(53);
        ::inet_pton(AF_INET, "127.0.0.2", &a->sin_addr);
        len = sizeof *a;
      } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(53);
        a->sin6_addr = in6addr_loopback;
        len = sizeof *a;
      }
      const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
      ::close(fd);
      if (!bound) return false;
    }
  }
  return true;
}

class GuardedCrash : public roadFixture,
                     public ::testing::WithParamInterface<std::tuple<crashRow, recovery>> {
 protected:
  bool killSwitch() const override { return true; }
  void TearDown() override {
    for (const char* env : {cp::kCrashEnv, cp::kTraceEnv}) ::unsetenv(env);
    roadFixture::TearDown();
  }

  // Starts the worker with the crash point in its environment only.
  base::Result<std::shared_ptr<tunnel>> connectArmed(const serverConfig& s,
                                                     const std::string& spec) {
    ::setenv(cp::kCrashEnv, spec.c_str(), 1);
    ::setenv(cp::kTraceEnv, trace().c_str(), 1);
    auto t = startTunnelCancelable("amneziawg", {}, "auto", false, nullptr, s, nullptr);
    for (const char* env : {cp::kCrashEnv, cp::kTraceEnv}) ::unsetenv(env);
    if (t.ok()) tunnels_.push_back(*t);
    return t;
  }
  std::string trace() const { return (root_ / "crash-trace").string(); }

  // The worker died at the row's call: it made the nth call of that name,
  // with the row's arguments, and never another. Its other threads may trace
  // a call of their own before the kill lands.
  void expectKilledAt(const crashRow& row) {
    const std::string spec = row.spec;
    const std::string call = spec.substr(0, spec.find(':'));
    const int n = std::stoi(spec.substr(call.size() + 1, spec.rfind(':') - call.size() - 1));
    const std::string mine = " pid=" + std::to_string(::getpid()) + " ";
    std::ifstream in(trace());
    std::string killed, past;
    for (std::string line; std::getline(in, line);) {
      if (line.find(mine) != std::string::npos) continue;
      if (line.rfind(call + " n=" + std::to_string(n) + " ", 0) == 0) killed = line;
      if (line.rfind(call + " n=" + std::to_string(n + 1) + " ", 0) == 0) past = line;
    }
    EXPECT_NE(killed.find(row.summary), std::string::npos) << "killed at: " << killed;
    EXPECT_EQ(past, "") << "went on past the crash point";
  }

  // The recovery role as the client's stronger stop starts it; its last
  // status.
  std::string runRecoveryRole() {
    const std::string status = recoveryStatusPath(runFolder_, *newWorkerGeneration());
    win::HANDLE r =
        launch({"-tunnel-recovery", runFolder_, "-status", status, "-recovery-lock-timeout-ms",
                "5000", "-recovery-cleanup-timeout-ms", "20000"},
               true);
    EXPECT_EQ(win::WaitForSingleObject(r, 60000), win::WAIT_OBJECT_0);
    std::string out;
    {
      std::ifstream in(status, std::ios::binary);
      out.assign(std::istreambuf_iterator<char>(in), {});
    }
    fs::remove(status);
    return out;
  }
  // The dead worker's evidence of its run: the client's to collect, not
  // host state; with no client left, nobody does.
  void dropWorkerEvidence() {
    for (const char* prefix : {"status-", "stats-", "run-", "speed-"})
      for (const auto& f : fs::directory_iterator(runFolder_))
        if (f.path().filename().string().rfind(prefix, 0) == 0) fs::remove(f.path());
  }

  void connectWorksAndStops(const serverConfig& s) {
    auto next = connect(s);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->Status(), upStatus("node"));
    expectTunnelledFrom(s);
    base::Error stopped = Stop(*next);
    ASSERT_FALSE(stopped) << stopped.message();
  }

  // afterStop: a worker has since come up and stopped clean. Its guard's
  // close never awaits the router's own close, so its adapter may outlast
  // it too.
  void expectRecovered(const snap::Lines& before, const crashRow& row, bool afterStop) {
    const size_t adapters = row.adapters + (afterStop ? 1 : 0);
    crashLeftovers allowed;
    allowed.nodeRoute = row.at == road::loss;
    allowed.adapters.clear();
    if (adapters > 0) allowed.adapters.push_back(policyAdapter);
    expectRestoredAfterCrash(before, testbed::Topology::vpnNodeAddresses()[0], allowed);
    const snap::Lines now = hostNow();
    const auto left = std::count_if(now.begin(), now.end(), [](const std::string& l) {
      return l.rfind("if ", 0) == 0 && l.find("alias=\"" + policyAdapter) != l.npos;
    });
    EXPECT_LE(static_cast<size_t>(left), adapters);
    EXPECT_FALSE(fs::exists(leakStatePath(runFolder_)));
    EXPECT_TRUE(port53Free());
  }
};

TEST_P(GuardedCrash, KilledWorkerIsRepaired) {
  const auto& [row, by] = GetParam();
  healthTargetAndSchedule("250,250,10000");
  if (HasFatalFailure()) return;
  const serverConfig s = node(0, "node");
  const snap::Lines before = hostNow();

  auto t = connectArmed(s, row.spec);
  if (row.at == road::start) {
    ASSERT_FALSE(t.ok()) << "the worker came up through its crash point";
  } else {
    ASSERT_TRUE(t.ok()) << t.error().message();
    ASSERT_EQ((*t)->Status(), upStatus("node"));
    if (row.at == road::replacement) {
      ASSERT_FALSE(topo_->changePhysicalNetwork(0));
      ASSERT_EQ(win::WaitForSingleObject((*t)->workerProcess.get(), 60000), win::WAIT_OBJECT_0);
    } else if (row.at == road::loss) {
      ASSERT_TRUE(deletePolicyDefault());
      ASSERT_EQ(win::WaitForSingleObject((*t)->workerProcess.get(), 60000), win::WAIT_OBJECT_0);
    } else {
      EXPECT_TRUE(Stop(**t)) << "the worker stopped through its crash point";
    }
    ASSERT_EQ(win::WaitForSingleObject((*t)->workerProcess.get(), 10000), win::WAIT_OBJECT_0);
  }
  expectKilledAt(row);

  if (by == recovery::nextWorker) {
    connectWorksAndStops(s);
  } else {
    EXPECT_EQ(runRecoveryRole(), "down");
    dropWorkerEvidence();
  }
  if (HasFatalFailure()) return;
  // Back on the first network, the host compares with the one before.
  if (row.at == road::replacement) {
    for (size_t i = 1; i < testbed::kNetworksPerAdapter; ++i)
      ASSERT_FALSE(topo_->changePhysicalNetwork(0));
  }
  expectRecovered(before, row, by == recovery::nextWorker);
  if (by == recovery::recoveryRole) {
    connectWorksAndStops(s);
    if (HasFatalFailure()) return;
    expectRecovered(before, row, true);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, GuardedCrash,
    ::testing::Combine(::testing::ValuesIn(kRows),
                       ::testing::Values(recovery::nextWorker, recovery::recoveryRole)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) == recovery::nextWorker ? "_NextWorker" : "_RecoveryRole");
    });

}  // namespace
}  // namespace tessaline
