// The process running the router is killed: its adapter outlives it (as a
// Wintun adapter outlives its owner), still holding the default route with
// nobody reading it, so traffic stays blocked and the leak-state file stays.
// A fresh recovery process then cleans up the stale adapter and the leak
// state, and the host is as it was before the router started.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/dns_message.h"
#include "testbed/topology/build_tree.h"
#include "tests/proxy_tun/host_peers.h"
#include "tests/tunnel_router/router_awg_host.h"
#include "tests/tunnel_router/router_child.h"

namespace routertest {
namespace {

using namespace tessaline;
using namespace std::chrono_literals;

// What the child wrote on the pipe before it stopped: one line.
std::string readReport(int fd, std::chrono::milliseconds limit) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (out.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) != 1) break;
    char buf[256];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  return out;
}

class RouterCrash : public routerAWGHostTest {
 protected:
  std::string ip(std::vector<std::string> args) const {
    args.insert(args.begin(), {"ip", "-n", topo_->clientNamespace()});
    auto out = tb::runCommand(args);
    return out.ok() ? *out : "error: " + out.error().message();
  }

  // The router in a process of its own (this binary started afresh), inside
  // the client namespace: the LUID of its adapter once it runs; it then waits
  // to be killed.
  base::Result<uint64_t> startRouterChild(std::optional<tb::ChildProcess>& child) {
    workerConfig cfg = candidate();
    cfg.KillSwitch = true;  // no lists and "exclude": the IPv4 kill switch follows the router
    const std::string config = (dir_ / "router-config.json").string();
    std::ofstream(config) << encodeWorkerConfig(cfg);
    std::filesystem::create_directories(dir_ / "appdata");
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return base::newError("pipe");
    tb::ChildSpec spec;
    spec.argv = {std::filesystem::read_symlink("/proc/self/exe").string(), kRouterChildMode, run_,
                 config, (dir_ / "appdata").string()};
    spec.netns = topo_->clientNamespace();
    spec.env = {"TESSALINE_WINSIM_DIR=" + topo_->hostDir()};
    spec.stdoutFd = report[1];
    auto started = tb::ChildProcess::start(spec);
    ::close(report[1]);
    if (!started) {
      ::close(report[0]);
      return started.error();
    }
    child.emplace(std::move(*started));
    std::string line = readReport(report[0], 120s);
    ::close(report[0]);
    if (!line.starts_with("luid ")) return base::errorf("the router's process: %s", line.c_str());
    return std::stoull(line.substr(5));
  }

  // The recovery of a fresh process, as the worker's recovery mode runs it.
  int recover() const {
    std::filesystem::create_directories(dir_ / "appdata");
    tb::ChildSpec spec;
    spec.argv = {tessaline::testbed::builtFile(LEAK_SCENARIO), "recover", run_};
    spec.netns = topo_->clientNamespace();
    spec.env = {"TESSALINE_WINSIM_DIR=" + topo_->hostDir(),
                "APPDATA=" + (dir_ / "appdata").string(),
                "LOCALAPPDATA=" + (dir_ / "appdata").string()};
    auto out = tb::captureCommand(spec);
    EXPECT_TRUE(out.ok()) << out.error().message();
    if (!out.ok()) return -1;
    EXPECT_EQ(out->exitCode, 0) << out->output;
    return out->exitCode;
  }

  // An answer of the router adapter's DNS server, within a bound.
  static bool routerDNSAnswers() {
    auto q = base::dns::buildQuery(0x2424, "other.test", base::dns::kTypeA);
    return q.ok() && !tuntest::dnsExchange(applicationRouterDNSServer, *q, false).empty();
  }
};

TEST_F(RouterCrash, TrafficStaysBlockedUntilTheStaleAdapterIsCleanedUp) {
  const std::string host = tb::Topology::internetHostAddress();
  const std::string leakState = run_ + "/leakstate.json";
  auto before = hostNow();
  ASSERT_TRUE(before.ok()) << before.error().message();

  std::optional<tb::ChildProcess> child;
  auto luid = startRouterChild(child);
  ASSERT_TRUE(luid.ok()) << luid.error().message();
  std::string link = kernelLinkOf(*luid);
  ASSERT_FALSE(link.empty());
  EXPECT_EQ(seenFrom(tuntest::tcpLine(host, 7007)), kVPNSource) << "the router did not run";
  ASSERT_TRUE(std::filesystem::exists(leakState));

  child->signal(SIGKILL);
  EXPECT_EQ(child->waitFor(30s).value_or(-1), 128 + SIGKILL);
  child.reset();

  EXPECT_EQ(kernelLinkOf(*luid), link) << "the adapter went with its owner";
  EXPECT_NE(ip({"-4", "route", "show", "default", "dev", link}).find("default"), std::string::npos)
      << "the adapter no longer holds the default route";
  EXPECT_EQ(tuntest::tcpLine(host, 7007), "") << "traffic passes after the crash";
  EXPECT_FALSE(routerDNSAnswers()) << "a name was answered after the crash";
  EXPECT_TRUE(std::filesystem::exists(leakState));

  ASSERT_EQ(recover(), 0);
  EXPECT_FALSE(std::filesystem::exists(leakState));
  // The clean-up never deletes an adapter: it leaves it bare (and, its
  // carrier gone with its owner, down already, so not disabled).
  ASSERT_EQ(kernelLinkOf(*luid), link);
  EXPECT_EQ(ip({"-4", "-o", "addr", "show", "dev", link}), "") << "addresses left";
  EXPECT_EQ(ip({"-4", "route", "show", "table", "all", "dev", link}), "") << "routes left";
  EXPECT_EQ(seenFrom(tuntest::tcpLine(host, 7007)), physical().address4);

  // The next bring-up makes a fresh adapter; the stale one goes.
  EXPECT_EQ(ip({"link", "del", link}), "");
  // Nothing records the core's host route to the node, so it outlives the
  // crash; it leads where the physical default route leads.
  const std::string nodeRoute = "route v4 table=main type=unicast " + nodeAddress() + " via ";
  expectHostIs(*before, [&](const std::string& l) { return l.starts_with(nodeRoute); });
}

}  // namespace
}  // namespace routertest
