// The road process against process: the client launches the real worker,
// which pins the testbed's nodes and brings its tunnel up against them; the
// helpers wait on its status and stats files and compare the host with its
// snapshot.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "control_fixture.h"
#include "platform/wg/crypto.h"
#include "platform/win/netioapi.h"
#include "platform/win/securitybaseapi.h"
#include "platform/winsim/net_faults.h"
#include "platform/winsim/sim_control.h"
#include "road_server.h"
#include "testbed/account-service/test_ca.h"
#include "testbed/snapshot/snapshot.h"
#include "testbed/topology/child_process.h"
#include "testbed/topology/topology.h"
#include "testbed/whoami/whoami_reply.h"
#include "tests/tunnel_native/awg_node.h"
#include "tests/tunnel_native/host_lines.h"
#include "vpn/client/cmd/tessaline/common/local_files.h"
#include "vpn/client/cmd/tessaline/netconfig/netconfig_windows.h"
#include "vpn/client/cmd/tessaline/worker/run_folder_windows.h"
#include "vpn/client/cmd/tessaline/worker/worker_launch_windows.h"
#include "vpn/client/cmd/tessaline/worker/worker_retry_stop_windows.h"
#include "vpn/client/cmd/tessaline/worker/worker_stop_windows.h"

namespace tessaline {
namespace roadtest {

using namespace std::chrono_literals;
namespace snap = testbed::snapshot;
namespace fs = std::filesystem;
namespace faults = winsim::netfaults;

constexpr const char* kScheduleEnv = "TESSALINE_WORKER_HEALTH_SCHEDULE";
constexpr const char* kRootsEnv = "TESSALINE_TRUSTED_ROOTS";
constexpr const char* kTargetsEnv = "TESSALINE_HEALTH_TARGETS";

inline std::string upStatus(const std::string& name) {
  return "up: " + name + " · AmneziaWG 2.0";
}

// The 20 s of a stop pass in no time: for a worker that can no longer
// answer, only the verdict matters.
inline workerWaitClock instantWaitClock() {
  auto at =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  workerWaitClock c = hostWaitClock();
  c.now = [at] { return *at; };
  c.sleep = [at](std::chrono::nanoseconds d) { *at += d; };
  return c;
}

struct roadNode {
  std::unique_ptr<tunneltest::awgNode> process;  // none for an address nobody answers
  serverConfig server;
};

// What a killed worker may leave: its adapters, by alias prefix, and the
// host route to the node.
struct crashLeftovers {
  std::vector<std::string> adapters{"TessalineTunnel\""};
  bool nodeRoute = true;
};

class roadFixture : public testing::namespaceHostFixture {
 protected:
  virtual bool killSwitch() const { return false; }
  // The settings file the client reads before it launches the worker.
  virtual std::string settingsJSON() const {
    return killSwitch() ? R"({"kill_switch": true})" : R"({"kill_switch": false})";
  }

  void SetUp() override {
    namespaceHostFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    fs::create_directories(root_ / "AppData/Roaming/Tessaline");
    std::ofstream(root_ / "AppData/Roaming/Tessaline/settings.json") << settingsJSON();
  }
  void TearDown() override {
    for (auto& t : tunnels_) endWorker(*t);
    tunnels_.clear();
    (void)faults::clearAll();
    for (const char* env : {kScheduleEnv, kRootsEnv, kTargetsEnv}) ::unsetenv(env);
    nodes_.clear();
    probeTarget_.reset();
    namespaceHostFixture::TearDown();
  }

  // Node i of the testbed's node addresses, each on a port and tunnel subnet
  // of its own; with run false nothing answers there.
  serverConfig node(size_t i, const std::string& name, bool run = true) {
    const int port = 51820 + static_cast<int>(i);
    const std::string subnet = "10." + std::to_string(66 + i) + ".0.";
    roadNode n;
    std::string serverPublic = wg::toBase64(wg::publicKey(wg::generatePrivateKey()));
    if (run) {
      tunneltest::awgNodeOptions no;
      no.netns = topo_->ispNamespace();
      no.address = subnet + "1/24";
      no.listenPort = static_cast<uint16_t>(port);
      no.peerPublic = wg::publicKey(ours_);
      no.peerAllowed = subnet + "2/32";
      no.extra = "h1=1\nh2=2\nh3=3\nh4=4\n";
      auto started = tunneltest::awgNode::start(no);
      EXPECT_TRUE(started.ok()) << started.error().message();
      if (started.ok()) {
        serverPublic = wg::toBase64((*started)->publicKey());
        n.process = std::move(*started);
      }
    }
    n.server = testing::roadServer(
        {name, testbed::Topology::vpnNodeAddresses()[i] + ":" + std::to_string(port),
         subnet + "2/24", serverPublic, wg::toBase64(ours_)});
    nodes_.push_back(std::move(n));
    return nodes_.back().server;
  }
  tunneltest::awgNode& nodeProcess(size_t i) { return *nodes_.at(i).process; }

  // A TLS server of the testbed CA on the internet host, the one target of
  // the worker's health probes; the schedule is shrunk to match.
  void healthTargetAndSchedule(const std::string& schedule) {
    auto certs = ::testbed::makeTestCertificates("Road Test CA", {"probe.test"}, {});
    ASSERT_TRUE(certs.ok()) << certs.error().message();
    const std::string ca = (root_ / "ca.pem").string(), cert = (root_ / "probe.pem").string(),
                      key = (root_ / "probe.key").string();
    ASSERT_FALSE((*certs)->writeCAFile(ca));
    ASSERT_FALSE((*certs)->writeLeafFiles(cert, key));
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    testbed::ChildSpec spec;
    const std::string at = testbed::Topology::internetHostAddress() + ":443";
    spec.argv = {"openssl", "s_server", "-accept", at, "-cert", cert, "-key", key, "-www"};
    spec.netns = topo_->internetNamespace();
    spec.stdoutFd = out[1];
    auto child = testbed::ChildProcess::start(spec);
    ::close(out[1]);
    std::string seen;
    bool accepting =
        child.ok() && tunneltest::readUntil(out[0], "ACCEPT", std::chrono::seconds(10), seen);
    ::close(out[0]);
    ASSERT_TRUE(child.ok()) << child.error().message();
    probeTarget_.emplace(std::move(*child));
    ASSERT_TRUE(accepting) << seen;
    ::setenv(kRootsEnv, ca.c_str(), 1);
    ::setenv(kTargetsEnv, (at + "=probe.test").c_str(), 1);
    ::setenv(kScheduleEnv, schedule.c_str(), 1);
  }

  std::shared_ptr<tunnel> connect(const serverConfig& first,
                                  const std::vector<serverConfig>& fallbacks = {}) {
    auto t = startTunnelCancelable("amneziawg", fallbacks, "auto", !fallbacks.empty(), nullptr,
                                   first, nullptr);
    EXPECT_TRUE(t.ok()) << t.error().message();
    if (!t.ok()) return nullptr;
    tunnels_.push_back(*t);
    return *t;
  }

  snap::Lines hostNow() {
    // The host drops a gone adapter's record (a stopped worker's policy
    // adapter) at its next read, and the snapshot reads the state files as
    // they lie: read the host first.
    win::PMIB_IF_TABLE2 table = nullptr;
    if (win::GetIfTable2(&table) == 0) win::FreeMibTable(table);
    auto lines = snap::take({topo_->clientNamespace(), topo_->hostDir(), runFolder_});
    EXPECT_TRUE(lines.ok()) << lines.error().message();
    if (!lines.ok()) return {};
    // The teardown flushes the resolver cache: a count of events, not state.
    snap::Lines out;
    for (const auto& l : tunneltest::withoutRemovedInterfaceKeys(*lines))
      if (l.rfind("host dnsFlushes=", 0) != 0) out.push_back(l);
    return out;
  }

  // The worker writes its counters every tick; waits (bounded) for traffic
  // in both directions.
  bool statsShowTraffic(const std::string& path) {
    auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
      workerStats s = readWorkerStats(path);
      if (s.received > 0 && s.sent > 0) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // Polls the status file until it reads want or the limit passes; each
  // distinct status seen is appended to seen. A status lasts at least the
  // work that follows it, far longer than one poll.
  bool waitStatus(const std::string& path, const std::string& want, std::chrono::milliseconds limit,
                  std::vector<std::string>& seen) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::string now = readWorkerStatus(path);
      if (!now.empty() && (seen.empty() || seen.back() != now)) seen.push_back(now);
      if (now == want) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(10ms);
    }
  }
  bool waitStatus(const std::string& path, const std::string& want,
                  std::chrono::milliseconds limit) {
    std::vector<std::string> seen;
    return waitStatus(path, want, limit, seen);
  }

  // The tunnel answers from inside node i's subnet.
  void expectTunnelledFrom(const serverConfig& s) {
    auto seen = tunneltest::askWhoamiTcp(testbed::Topology::internetHostAddress(),
                                         testbed::kWhoamiTcpPort, 10s);
    ASSERT_TRUE(seen.ok()) << seen.error().message();
    auto parsed = testbed::parseWhoamiReply(*seen);
    ASSERT_TRUE(parsed.ok()) << *seen;
    EXPECT_EQ(parsed->address.String() + "/24", s.AmneziaWGAddress) << *seen;
  }

  void killWorker(tunnel& t) {
    ASSERT_TRUE(t.workerProcess.ok());
    ASSERT_EQ(::kill(static_cast<pid_t>(win::GetProcessId(t.workerProcess.get())), SIGKILL), 0);
    ASSERT_EQ(win::WaitForSingleObject(t.workerProcess.get(), 10000), win::WAIT_OBJECT_0);
  }

  // After a killed worker the host is back but for what a crash leaves by
  // design: the worker's adapter outlives it (the sweep deconfigures and
  // disables, never deletes), and no record names the host route to the
  // node. Anything else, its routes and addresses included, is a fault.
  void expectRestoredAfterCrash(const snap::Lines& before, const std::string& nodeAddress,
                                const crashLeftovers& allowed = {}) {
    snap::Diff d = snap::diff(before, hostNow());
    EXPECT_TRUE(d.removed.empty()) << d.text();
    auto ours = [&](const std::string& l) {
      if (l.rfind("if ", 0) != 0) return false;
      return std::any_of(allowed.adapters.begin(), allowed.adapters.end(),
                         [&](const std::string& a) { return l.find("alias=\"" + a) != l.npos; });
    };
    std::vector<std::string> guids;
    for (const auto& l : d.added)
      if (ours(l))
        if (auto at = l.find("guid=\"{"); at != std::string::npos)
          guids.push_back(l.substr(at + 6, 38));
    for (const auto& l : d.added) {
      const bool adapter =
          ours(l) ||
          (!allowed.adapters.empty() && l.rfind("link wtun", 0) == 0 &&
           l.find(" carrier=0 ") != std::string::npos) ||
          // The left adapter's own routes, which go with it.
          (!allowed.adapters.empty() && l.rfind("route ", 0) == 0 &&
           l.find(" dev wtun") != std::string::npos && l.find("linkdown") != std::string::npos) ||
          (l.rfind("reg ", 0) == 0 && std::any_of(guids.begin(), guids.end(), [&](auto& g) {
             return l.find(g) != std::string::npos;
           }));
      // The kernel's IPv6 link-local of the link, which Windows has too.
      const bool linkLocal =
          (l.rfind("addr wtun", 0) == 0 && l.find(" inet6 fe80:") != std::string::npos) ||
          (l.rfind("route v6 ", 0) == 0 && l.find(" dev wtun") != std::string::npos &&
           l.find(" proto kernel ") != std::string::npos &&
           (l.find(" fe80:") != std::string::npos || l.find(" ff00::/8 ") != std::string::npos));
      const bool nodeRoute = allowed.nodeRoute && l.rfind("route v4 ", 0) == 0 &&
                             l.find(" " + nodeAddress + " via ") != std::string::npos;
      EXPECT_TRUE(adapter || linkLocal || nodeRoute) << l;
    }
  }

  // Another program deletes the guard's policy default: the on-link
  // 0.0.0.0/0 (physical defaults have a gateway). False when none was found.
  bool deletePolicyDefault() {
    auto rows = ipHelper()->forwardTable(familyIPv4);
    if (!rows) return false;
    for (const auto& r : *rows) {
      const base::ipPrefix dest = prefixFromWin(r.DestinationPrefix);
      if (dest.bits() != 0 || !addressFromSockaddr(r.NextHop).unmap().isUnspecified()) continue;
      return !ipHelper()->deleteForwardEntry(r);
    }
    return false;
  }

  // Whatever the test's outcome, no worker outlives it.
  void endWorker(tunnel& t) {
    if (!t.workerProcess.ok() ||
        win::WaitForSingleObject(t.workerProcess.get(), 0) != win::WAIT_TIMEOUT)
      return;
    (void)stopWithTimeout(t, 20s);
    if (t.workerProcess.ok() &&
        win::WaitForSingleObject(t.workerProcess.get(), 0) == win::WAIT_TIMEOUT) {
      win::TerminateProcess(t.workerProcess.get(), 1);
      win::WaitForSingleObject(t.workerProcess.get(), 10000);
    }
  }

  const wg::Key ours_ = wg::generatePrivateKey();
  std::vector<roadNode> nodes_;
  std::optional<testbed::ChildProcess> probeTarget_;
  std::vector<std::shared_ptr<tunnel>> tunnels_;
};

}  // namespace roadtest
}  // namespace tessaline
