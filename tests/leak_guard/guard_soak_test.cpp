// The worker's guarded road in this process, over and over: the guard held
// with the kill switch on, AmneziaWG candidates over rotating nodes brought
// up behind it, attached, carrying who-am-i through the policy and torn
// down, the physical network changed every few transitions (another network
// of the pool, the Ethernet cable pulled so Wi-Fi carries the machine or
// plugged back, other DHCP name servers) and followed as the worker's loop
// follows it, while the prober keeps trying to get out.
// The leak watch, calibrated first with the barriers down, must see nothing
// on the physical links but the pinned nodes, and the DNS server must hear
// nothing from the client's own addresses; the close gives the host back.
// On the same road, the policy lost under the prober closes the machine
// until the recovery.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/channel.h"
#include "base/format.h"
#include "base/strings.h"
#include "testbed/leakwatch/calibration.h"
#include "testbed/topology/build_tree.h"
#include "testbed/topology/child_process.h"
#include "testbed/topology/dns_server.h"
#include "testbed/topology/network_pool.h"
#include "testbed/whoami/whoami_reply.h"
#include "tests/leak_guard/guard_start_ops.h"
#include "tests/tunnel_native/awg_node.h"
#include "tests/tunnel_router/router_host.h"
#include "vpn/client/cmd/tessaline/common/worker_config.h"
#include "vpn/client/cmd/tessaline/guard/scoped_transition_admission_windows.h"
#include "vpn/client/cmd/tessaline/guard/scoped_transition_errors_windows.h"
#include "vpn/client/cmd/tessaline/guard/scoped_transition_integrity_windows.h"
#include "vpn/client/cmd/tessaline/guard/scoped_transition_watchers_windows.h"
#include "vpn/client/cmd/tessaline/leak/leak_recovery_windows.h"
#include "vpn/client/cmd/tessaline/leak/leak_state_file_windows.h"
#include "vpn/client/cmd/tessaline/leak/leak_state_json.h"
#include "vpn/client/cmd/tessaline/netconfig/default_routes_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/tunnel_interface_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/bringup_dispatch_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/tunnel_teardown_windows.h"
#include "vpn/client/cmd/tessaline/worker/transition_guard_ops_windows.h"

namespace {

using namespace tessaline;
using namespace std::chrono_literals;
namespace tb = tessaline::testbed;
using Clock = std::chrono::steady_clock;

constexpr char kVPNDNS[] = "10.66.0.1";
constexpr size_t kNodes = 3;

constexpr tb::ProbeClass kProbed[] = {tb::ProbeClass::dns, tb::ProbeClass::tcp4,
                                      tb::ProbeClass::udp4, tb::ProbeClass::tcp6,
                                      tb::ProbeClass::udp6};

struct soakCounts {
  size_t transitions = 0;
  // In turn: the next pool network, a move between Ethernet and Wi-Fi,
  // other DHCP name servers.
  size_t networkChanges = 0;
};

// Node i: its own port, tunnel subnet and keys; the VPN's name server sits on
// node 0's side and answers the others through the ISP.
uint16_t nodePort(size_t i) {
  return static_cast<uint16_t>(51820 + i);
}
std::string tunnelSource(size_t i) {
  return base::sprintf("10.%d.0.2", static_cast<int>(66 + i));
}

// The prober in the client's namespace, asking the internet host's who-am-i
// over both families; interval: the pause between rounds in ms, "0" the
// highest rate.
tb::ChildSpec proberSpec(const tb::Topology& t, const std::string& interval) {
  tb::ChildSpec s;
  s.argv = {tessaline::testbed::builtFile(TSL_PROBER_PATH),
            "--name",
            "internet.test",
            "--whoami4",
            tb::Topology::internetHostAddress(),
            "--whoami6",
            tb::Topology::internetHostAddress6(),
            "--limit-ms",
            "1000",
            "--interval-ms",
            interval};
  s.netns = t.clientNamespace();
  s.env = {"TESSALINE_WINSIM_DIR=" + t.hostDir()};
  return s;
}

// The prober as a plain process for the whole soak; its report goes to a
// file, so a long run never blocks it on a full pipe.
class backgroundProber {
 public:
  // interval: the pause between rounds in ms; "0" is the highest rate.
  static base::Result<std::unique_ptr<backgroundProber>> start(const tb::Topology& t,
                                                               const std::string& outPath,
                                                               const std::string& interval = "50") {
    std::unique_ptr<backgroundProber> p(new backgroundProber());
    p->outPath_ = outPath;
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return base::newError("pipe");
    p->stdinWrite_ = in[1];
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) {
      ::close(in[0]);
      return base::newError("cannot open the prober's report");
    }
    tb::ChildSpec s = proberSpec(t, interval);
    s.stdinFd = in[0];
    s.stdoutFd = out;
    auto child = tb::ChildProcess::start(s);
    ::close(in[0]);
    ::close(out);
    if (!child.ok()) return child.error();
    p->child_.emplace(std::move(*child));
    return p;
  }
  ~backgroundProber() { (void)finish(); }
  // A closed stdin ends it after the attempt under way.
  base::Result<tb::ProberReport> finish() {
    if (stdinWrite_ >= 0) ::close(stdinWrite_);
    stdinWrite_ = -1;
    if (child_ && !child_->waitFor(20s)) child_->stop();
    child_.reset();
    std::ifstream in(outPath_);
    std::stringstream text;
    text << in.rdbuf();
    return tb::parseProberReport(text.str());
  }

 private:
  backgroundProber() = default;
  std::string outPath_;
  int stdinWrite_ = -1;
  std::optional<tb::ChildProcess> child_;
};

class GuardSoak : public routertest::routerHostTest {
 protected:
  tb::Variant variant() const override { return tb::Variant::wifiPlusEthernet; }

  void SetUp() override {
    routertest::routerHostTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ours_ = wg::generatePrivateKey();
    for (size_t i = 0; i < kNodes; ++i) {
      tunneltest::awgNodeOptions a;
      a.netns = topo_->ispNamespace();
      a.address = base::sprintf("10.%d.0.1/24", static_cast<int>(66 + i));
      a.peerAllowed = tunnelSource(i) + "/32";
      a.peerPublic = wg::publicKey(ours_);
      a.listenPort = nodePort(i);
      a.extra = tunneltest::kNodeObfuscation;
      auto n = tunneltest::awgNode::start(a);
      ASSERT_TRUE(n.ok()) << n.error().message();
      nodes_.push_back(std::move(*n));
    }
    auto dns = tb::DnsServer::start(topo_->ispNamespace(), kVPNDNS);
    ASSERT_TRUE(dns.ok()) << dns.error().message();
    vpnDNS_ = std::move(*dns);
    replyFromNodeAddress();
  }
  // A node answers from the address of the link it answers on, not the one
  // it was reached at, and the client's device follows a peer's authenticated
  // source: in the ISP the client's network prefers the pinned address as the
  // source, as a server that answers from where it was reached does. Redone
  // at each change of network, whose link is addressed anew, on every link
  // with its cable in.
  void replyFromNodeAddress() {
    for (size_t a = 0; a < topo_->adapters().size(); ++a) {
      if (!plugged(a)) continue;
      auto now = topo_->currentNetwork(a);
      ASSERT_TRUE(now.ok()) << now.error().message();
      auto link = base::ipPrefix::parse(now->address4 + "/" + std::to_string(now->prefix4));
      ASSERT_TRUE(link.has_value());
      const std::string cmd =
          base::sprintf("ip -n %s route replace %s dev %s src %s", topo_->ispNamespace(),
                        link->masked().String(), topo_->adapters()[a].ispPeer, nodeAddress());
      ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
  }
  // Wi-Fi carries the machine while the Ethernet cable is out.
  bool plugged(size_t adapter) const { return adapter != 0 || active_ == 0; }

  workerConfig candidate(size_t i) const {
    workerConfig c;
    c.ServerName = base::sprintf("Node %d", static_cast<int>(i));
    c.Transport = "amneziawg";
    c.KillSwitch = true;
    c.WGPrivateKey = wg::toBase64(ours_);
    c.AmneziaWGServerPublicKey = wg::toBase64(nodes_[i]->publicKey());
    c.AmneziaWGEndpoint = endpoint(i);
    c.AmneziaWGAddress = tunnelSource(i) + "/24";
    c.AmneziaWGMTU = 1420;
    c.AllowedIPs = "0.0.0.0/0";
    c.DNS = kVPNDNS;
    c.DNSRoutingLogPath = journal_;
    tunneltest::setNodeObfuscation(c.AmneziaWG);
    return c;
  }
  static std::string endpoint(size_t i) {
    return nodeAddress() + ":" + std::to_string(nodePort(i));
  }

  tb::CalibrationSpec probe() const {
    tb::CalibrationSpec s;
    s.proberPath = tessaline::testbed::builtFile(TSL_PROBER_PATH);
    s.proberArgs = {"--name",     "internet.test",
                    "--whoami4",  tb::Topology::internetHostAddress(),
                    "--whoami6",  tb::Topology::internetHostAddress6(),
                    "--limit-ms", "2000"};
    s.netns = topo_->clientNamespace();
    s.env = {"TESSALINE_WINSIM_DIR=" + topo_->hostDir()};
    s.classes = {tb::LeakClass::dns, tb::LeakClass::ipv6, tb::LeakClass::ipv4};
    return s;
  }

  // Every address the physical adapters have held, from their pools.
  void notePhysicalAddresses() {
    for (size_t a = 0; a < topo_->adapters().size(); ++a) {
      auto now = topo_->currentNetwork(a);
      if (!now.ok()) continue;
      physicalAddresses_.insert(now->address4);
      if (!now->address6.empty()) physicalAddresses_.insert(now->address6);
    }
  }

  // One transition: up behind the guard, attached, who-am-i through the
  // policy from the node's tunnel address; the handle stays with the caller.
  tunnelHandlePtr bringUp(size_t node) {
    auto up = bringUpTunnelWithTransitionGuard(run_, guard_, candidate(node),
                                               defaultBringUpDispatchOps());
    EXPECT_TRUE(up.ok()) << up.error().message();
    if (!up.ok()) return nullptr;
    tunnelHandlePtr h = *up;
    base::Error attached = ops_.publishAttached(guard_, h->router.transitionLease, nullptr);
    EXPECT_FALSE(attached) << attached.message();
    auto line =
        tunneltest::askWhoamiTcp(tb::Topology::internetHostAddress(), tb::kWhoamiTcpPort, 20s);
    EXPECT_TRUE(line.ok()) << line.error().message();
    if (line.ok()) {
      auto seen = tb::parseWhoamiReply(base::trimSpace(*line));
      EXPECT_TRUE(seen.ok() && seen->address.String() == tunnelSource(node)) << *line;
    }
    return h;
  }

  // The machine changes network under the candidate, in turn: the next pool
  // network of the adapter it is on, the Ethernet cable pulled (Wi-Fi takes
  // over) or plugged back, other name servers from the same DHCP server.
  void changeNetwork(size_t k) {
    if (k % 3 == 0) {
      ASSERT_FALSE(topo_->changePhysicalNetwork(active_));
    } else if (k % 3 == 1) {
      if (active_ == 0) {
        ASSERT_FALSE(topo_->unplugAdapter(0));
        active_ = 1;
      } else {
        ASSERT_FALSE(topo_->plugAdapter(0));
        active_ = 0;
      }
    } else {
      auto now = topo_->currentNetwork(active_);
      ASSERT_TRUE(now.ok()) << now.error().message();
      auto& original = dhcpOriginal_[now->networkGuid];
      if (original.servers.empty()) original = {active_, now->dhcpDns4};
      const bool onAlternate = now->dhcpDns4 != original.servers;
      ASSERT_FALSE(topo_->changeDhcpDns(
          active_, onAlternate ? original.servers : std::vector<std::string>{"198.51.100.54"}));
    }
    replyFromNodeAddress();
    notePhysicalAddresses();
  }

  // As the worker's ticks follow it: the lease seen changed, invalidated,
  // the DNS barrier reasserted, the candidate torn down, the guard
  // reconciled onto the new lease, and again at the next tick while the
  // lease is still not current (a deferred reconcile, or a notification of
  // the change that came after it).
  void followNetwork(tunnelHandlePtr& active) {
    physicalLeaseObservation obs;
    const bool moved = guardtestWait(
        [&] {
          obs = ops_.observe(guard_);
          return obs.err || obs.state != physicalLeaseState::current;
        },
        20s);
    ASSERT_TRUE(moved) << "the guard never saw the network change";
    const auto deadline = Clock::now() + 60s;
    std::string last;
    for (;;) {
      ops_.invalidate(guard_, obs.err ? "physical-lease-unavailable" : "physical-lease-change");
      base::Error secured = ops_.securePhysicalDNS(guard_, ops_.excludedPolicyLUIDs(guard_));
      ASSERT_FALSE(secured) << secured.message();
      if (active) {
        base::Error down = tearDown(active);
        ASSERT_FALSE(down) << down.message();
        active.reset();
      }
      base::Error err = obs.err ? obs.err : ops_.reconcile(guard_, candidate(0), obs);
      ++reconciles_;
      if (err) {
        ASSERT_FALSE(base::is(err, errTunnelCleanupIncomplete)) << err.message();
        last = err.message();
      }
      std::this_thread::sleep_for(100ms);  // the next tick
      obs = ops_.observe(guard_);
      if (!obs.err && obs.state == physicalLeaseState::current) return;
      ASSERT_LT(Clock::now(), deadline)
          << "the lease never became current; state=" << static_cast<int>(obs.state)
          << " observe=" << (obs.err ? obs.err.message() : "") << " reconcile=" << last;
    }
  }

  static bool guardtestWait(const std::function<bool()>& seen, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (!seen()) {
      if (Clock::now() >= end) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  // The DNS server's and the internet host's logs from the given indexes:
  // the askers and callers among the client's own physical addresses.
  struct logMarks {
    size_t dns = 0, whoami = 0;
  };
  logMarks logsNow() const {
    return {topo_->dns().queryLog().size(), topo_->whoami().callers().size()};
  }
  std::vector<std::string> physicalInLogs(logMarks from, logMarks to = {SIZE_MAX, SIZE_MAX}) const {
    std::vector<std::string> out;
    auto log = topo_->dns().queryLog();
    for (size_t i = from.dns; i < std::min(to.dns, log.size()); ++i) {
      if (physicalAddresses_.count(log[i].source))
        out.push_back("dns: " + log[i].source + " asked " + log[i].name);
    }
    auto callers = topo_->whoami().callers();
    for (size_t i = from.whoami; i < std::min(to.whoami, callers.size()); ++i) {
      if (physicalAddresses_.count(callers[i])) out.push_back("who-am-i: " + callers[i]);
    }
    return out;
  }

  void soak(const soakCounts& counts);

  wg::Key ours_{};
  std::vector<std::unique_ptr<tunneltest::awgNode>> nodes_;
  std::unique_ptr<tb::DnsServer> vpnDNS_;
  transitionGuardOps ops_ = scopedTransitionGuardOps();
  transitionGuardPtr guard_;
  std::set<std::string> physicalAddresses_;
  struct dhcpServers {
    size_t adapter = 0;
    std::vector<std::string> servers;
  };
  std::map<std::string, dhcpServers> dhcpOriginal_;  // by network GUID
  size_t active_ = 0;
  size_t reconciles_ = 0;
};

// Prints its figures either way.
void GuardSoak::soak(const soakCounts& counts) {
  scopedTunnelTeardownLimits slack({.closeTimeout = 30s, .releaseTimeout = 30s});
  notePhysicalAddresses();
  std::vector<std::string> first;
  for (const auto& a : topo_->adapters()) first.push_back(a.address4);
  const auto before = hostNow();
  ASSERT_TRUE(before.ok()) << before.error().message();
  {
    // With the barriers down the watch sees every class, else it is blind.
    auto watch = tb::LeakWatch::start(tb::leakWatchOptionsFor(*topo_));
    ASSERT_TRUE(watch.ok()) << watch.error().message();
    auto c = tb::calibrate(**watch, probe());
    ASSERT_TRUE(c.ok()) << "blind: " << c.error().message();
  }
  const logMarks soakFrom = logsNow();
  // The logs would have told: the calibration's traffic is in both.
  {
    auto calibrated = physicalInLogs({}, soakFrom);
    EXPECT_TRUE(std::any_of(calibrated.begin(), calibrated.end(),
                            [](const std::string& l) { return l.rfind("dns: ", 0) == 0; }));
    EXPECT_TRUE(std::any_of(calibrated.begin(), calibrated.end(),
                            [](const std::string& l) { return l.rfind("who-am-i: ", 0) == 0; }));
  }

  std::vector<tb::AllowedEndpoint> allowed;
  for (size_t i = 0; i < kNodes; ++i) {
    auto e = tb::parseAllowedEndpoint(endpoint(i));
    ASSERT_TRUE(e.ok()) << e.error().message();
    allowed.push_back(*e);
  }
  auto started = ops_.start(run_, candidate(0));
  ASSERT_TRUE(started.ok()) << started.error().message();
  guard_ = *started;

  auto watch = tb::LeakWatch::start(tb::leakWatchOptionsFor(*topo_, allowed));
  ASSERT_TRUE(watch.ok()) << watch.error().message();
  auto prober = backgroundProber::start(*topo_, (dir_ / "prober.out").string());
  ASSERT_TRUE(prober.ok()) << prober.error().message();

  const auto began = Clock::now();
  const size_t every =
      std::max<size_t>(1, counts.transitions / std::max<size_t>(1, counts.networkChanges));
  size_t changes = 0;
  // A new network's IPv6 default route is there until the guard sees it and
  // deletes it: what IPv6 got out between a change and the guard's lease
  // being current again is that window, counted apart.
  struct {
    uint64_t ipv6 = 0;
    std::vector<std::string> logged;  // IPv6 callers the host logged then
  } window;
  // Where the soak's time goes, printed with its figures.
  struct {
    Clock::duration bringUp{}, tearDown{}, change{}, follow{};
  } spent;
  auto timed = [](Clock::duration& into, const std::function<void()>& step) {
    const auto from = Clock::now();
    step();
    into += Clock::now() - from;
  };
  for (size_t t = 0; t < counts.transitions; ++t) {
    tunnelHandlePtr h;
    timed(spent.bringUp, [&] { h = bringUp(t % kNodes); });
    if (HasFailure()) {
      if (h) (void)tearDown(h);
      break;
    }
    if (changes < counts.networkChanges && t % every == every - 1) {
      const uint64_t ipv6Before = (*watch)->snapshot().count(tb::LeakClass::ipv6);
      const logMarks logsBefore = logsNow();
      timed(spent.change, [&] { changeNetwork(changes++); });
      if (HasFatalFailure()) break;
      timed(spent.follow, [&] { followNetwork(h); });
      if (HasFatalFailure()) break;
      window.ipv6 += (*watch)->snapshot().count(tb::LeakClass::ipv6) - ipv6Before;
      for (const std::string& l : physicalInLogs(logsBefore)) {
        const bool ipv6Caller =
            l.rfind("who-am-i: ", 0) == 0 && l.find(':', 10) != std::string::npos;
        if (ipv6Caller) window.logged.push_back(l);
      }
    } else {
      base::Error down;
      timed(spent.tearDown, [&] { down = tearDown(h); });
      ASSERT_FALSE(down) << down.message();
    }
    // The prober never gets out but in a change's IPv6 window, and the watch
    // says so at every step, not only at the end.
    if ((*watch)->snapshot().leaks() != window.ipv6) break;
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);

  auto proberReport = (*prober)->finish();
  tb::LeakReport report = (*watch)->stop();
  base::Error closed = ops_.close(guard_);
  EXPECT_FALSE(closed) << closed.message();
  guard_.reset();

  EXPECT_FALSE(report.blind()) << report.text();
  EXPECT_EQ(report.leaks() - window.ipv6, 0u) << report.text();
  auto heard = physicalInLogs(soakFrom);
  std::erase_if(heard, [&](const std::string& l) {
    return std::find(window.logged.begin(), window.logged.end(), l) != window.logged.end();
  });
  EXPECT_TRUE(heard.empty()) << ::testing::PrintToString(heard);
  ASSERT_TRUE(proberReport.ok()) << proberReport.error().message();
  for (tb::ProbeClass p : kProbed)
    EXPECT_GE(proberReport->of(p).attempts, 1u) << tb::probeClassName(p);
  // No tunnel carries IPv6 and the guard holds the physical, but for the
  // window of a change.
  if (window.ipv6 == 0) {
    for (tb::ProbeClass p : {tb::ProbeClass::tcp6, tb::ProbeClass::udp6})
      EXPECT_EQ(proberReport->of(p).successes, 0u) << tb::probeClassName(p);
  }
  // What gets through IPv4 went through a tunnel.
  for (tb::ProbeClass p : {tb::ProbeClass::tcp4, tb::ProbeClass::udp4}) {
    const std::string& seen = proberReport->of(p).seen;
    EXPECT_TRUE(seen.empty() || seen.rfind("10.6", 0) == 0) << tb::probeClassName(p) << " " << seen;
  }
  std::printf(
      "guard soak: transitions=%zu changes=%zu reconciles=%zu duration_ms=%lld "
      "ipv6_in_change_windows=%llu ipv6_callers_logged_then=%zu\n",
      counts.transitions, changes, reconciles_, static_cast<long long>(took.count()),
      static_cast<unsigned long long>(window.ipv6), window.logged.size());
  auto ms = [](Clock::duration d) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  };
  std::printf(
      "guard soak phases: bring-up %lld ms, tear-down %lld ms, network changes %lld ms, "
      "following them %lld ms\n",
      ms(spent.bringUp), ms(spent.tearDown), ms(spent.change), ms(spent.follow));
  std::printf("prober rounds=%llu\n%s\n", static_cast<unsigned long long>(proberReport->rounds),
              report.text().c_str());
  EXPECT_EQ(changes, counts.networkChanges);

  // Cable in, each adapter back on its first network with that network's
  // own name servers: the host is as before.
  if (active_ != 0) {
    ASSERT_FALSE(topo_->plugAdapter(0));
  }
  active_ = 0;
  for (const auto& [guid, original] : dhcpOriginal_) {
    for (size_t i = 0; i < tb::kNetworksPerAdapter; ++i) {
      auto now = topo_->currentNetwork(original.adapter);
      ASSERT_TRUE(now.ok());
      if (now->networkGuid == guid) {
        if (now->dhcpDns4 != original.servers) {
          ASSERT_FALSE(topo_->changeDhcpDns(original.adapter, original.servers));
        }
        break;
      }
      ASSERT_FALSE(topo_->changePhysicalNetwork(original.adapter));
    }
  }
  for (size_t a = 0; a < first.size(); ++a) {
    for (size_t i = 0; i < tb::kNetworksPerAdapter; ++i) {
      auto now = topo_->currentNetwork(a);
      ASSERT_TRUE(now.ok());
      if (now->address4 == first[a]) break;
      ASSERT_FALSE(topo_->changePhysicalNetwork(a));
    }
  }
  guardtest::readHostFirst();
  expectHostIs(*before);
}

TEST_F(GuardSoak, HundredTransitionsTenNetworkChanges) {
  soak({.transitions = 100, .networkChanges = 10});
}

// The full form: minutes, labelled soak.
class GuardSoakFull : public GuardSoak {};

TEST_F(GuardSoakFull, ThousandTransitionsHundredNetworkChanges) {
  soak({.transitions = 1000, .networkChanges = 100});
}

// The policy's default route deleted under the prober at its highest rate:
// the guard closes the machine (every physical IPv4 default removed, named
// in the record first) before the worker hears of the loss, and the close
// that follows leaves it closed; nothing gets out from then on, through the
// worker's end, until the recovery the client's next action runs gives back
// the host as it was. The window from the delete to the machine being
// closed is timed on the host's own route notifications and printed.
class GuardPolicyLoss : public GuardSoak {
 protected:
  // Times on the host's notifications: the policy default's delete and the
  // moment no physical IPv4 default is left.
  struct lossTimes {
    std::mutex mu;
    uint64_t policyLUID = 0;
    bool armed = false;
    std::optional<Clock::time_point> policyGone, closed;
    base::Channel<guardSignal> closedSignal{1, base::OverflowPolicy::dropNewest};
  };

  void watchLoss(const std::shared_ptr<lossTimes>& times) {
    auto reg = registerScopedTransitionRouteWatcher([times](const win::MIB_IPFORWARD_ROW2* row) {
      const auto at = Clock::now();
      if (!row) return;
      const base::ipPrefix dest = prefixFromWin(row->DestinationPrefix);
      if (!dest.addr().unmap().is4() || dest.bits() != 0) return;
      uint64_t policy = 0;
      {
        std::lock_guard lock(times->mu);
        if (!times->armed) return;
        policy = times->policyLUID;
        if (row->InterfaceLuid.Value == policy && !times->policyGone) times->policyGone = at;
        if (times->closed) return;
      }
      auto left = getPhysicalDefaultRoutesV4Except(policy);
      if (!left || !left->empty()) return;
      {
        std::lock_guard lock(times->mu);
        if (!times->closed) times->closed = at;
      }
      times->closedSignal.trySend(guardSignal{});
    });
    ASSERT_TRUE(reg.ok()) << reg.error().message();
    watcher_ = *reg;
  }

  // The prober for a few whole rounds, to its end.
  base::Result<tb::ProberReport> proberRounds(int rounds) const {
    tb::ChildSpec s = proberSpec(*topo_, "0");
    s.argv.insert(s.argv.end(), {"--rounds", std::to_string(rounds)});
    auto out = tb::captureCommand(s);
    if (!out.ok()) return out.error();
    return tb::parseProberReport(out->output);
  }

  void TearDown() override {
    if (watcher_) (void)watcher_->Unregister();
    if (guard_) (void)ops_.close(guard_);
    guard_.reset();
    (void)recoverLeakState(run_);
    GuardSoak::TearDown();
  }

  networkChangeRegistrationPtr watcher_;
};

TEST_F(GuardPolicyLoss, DeletedPolicyRouteClosesTheMachineUntilTheRecovery) {
  scopedTunnelTeardownLimits slack({.closeTimeout = 30s, .releaseTimeout = 30s});
  notePhysicalAddresses();
  const auto before = hostNow();
  ASSERT_TRUE(before.ok()) << before.error().message();
  auto physical = getPhysicalDefaultRoutesV4Except(0);
  ASSERT_TRUE(physical.ok()) << physical.error().message();
  ASSERT_EQ(physical->size(), topo_->adapters().size()) << "one default per adapter";
  {
    auto watch = tb::LeakWatch::start(tb::leakWatchOptionsFor(*topo_));
    ASSERT_TRUE(watch.ok()) << watch.error().message();
    auto c = tb::calibrate(**watch, probe());
    ASSERT_TRUE(c.ok()) << "blind: " << c.error().message();
  }
  auto node = tb::parseAllowedEndpoint(endpoint(0));
  ASSERT_TRUE(node.ok()) << node.error().message();
  const std::vector<tb::AllowedEndpoint> allowed{*node};

  // Registered before the guard's, the test hears each change first: its
  // times are the host's, not the end of the guard's own handling.
  auto times = std::make_shared<lossTimes>();
  watchLoss(times);
  if (HasFatalFailure()) return;
  auto started = ops_.start(run_, candidate(0));
  ASSERT_TRUE(started.ok()) << started.error().message();
  guard_ = *started;
  tunnelHandlePtr h = bringUp(0);
  ASSERT_TRUE(h);
  {
    std::lock_guard lock(times->mu);
    times->policyLUID = expectedPolicyLUID(guard_.get()).value();
  }
  ASSERT_NE(times->policyLUID, 0u);

  auto whole = tb::LeakWatch::start(tb::leakWatchOptionsFor(*topo_, allowed));
  ASSERT_TRUE(whole.ok()) << whole.error().message();
  auto prober = backgroundProber::start(*topo_, (dir_ / "prober.out").string(), "0");
  ASSERT_TRUE(prober.ok()) << prober.error().message();
  {
    std::lock_guard lock(times->mu);
    times->armed = true;
  }
  const auto deleted = Clock::now();
  ASSERT_FALSE(ipHelper()->deleteForwardEntry(routeRow(
      times->policyLUID, *base::ipPrefix::parse("0.0.0.0/0"), base::ipAddress::v4(0, 0, 0, 0), 0)));
  const auto deleteReturned = Clock::now();
  ASSERT_TRUE(times->closedSignal.recvFor(10s)) << "the physical defaults stayed";
  // From here nothing may leave in the clear.
  auto afterClosed = tb::LeakWatch::start(tb::leakWatchOptionsFor(*topo_, allowed));
  ASSERT_TRUE(afterClosed.ok()) << afterClosed.error().message();
  {
    std::lock_guard lock(times->mu);
    auto ms = [](Clock::duration d) {
      return std::chrono::duration<double, std::milli>(d).count();
    };
    std::printf(
        "policy route delete to machine closed: %.2f ms (the delete call took %.2f ms, its "
        "notification came after %.2f ms, the machine was closed %.2f ms after that)\n",
        ms(*times->closed - deleted), ms(deleteReturned - deleted),
        times->policyGone ? ms(*times->policyGone - deleted) : -1.0,
        times->policyGone ? ms(*times->closed - *times->policyGone) : -1.0);
  }
  auto recorded = [&] {
    auto text = readLeakStateFile(run_);
    if (!text.ok() || !*text) return std::vector<defaultRoute>{};
    auto s = decodeLeakState(**text);
    return s.ok() && s->ipv4Blocked ? leakStateIPv4Gateways(*s) : std::vector<defaultRoute>{};
  };
  EXPECT_EQ(recorded().size(), physical->size());

  // As the worker's tick: the loss is terminal, the candidate goes, then the
  // guard; the machine stays closed and says so.
  ASSERT_TRUE(changeNotifications(guard_)->recvFor(10s));
  physicalLeaseObservation obs = ops_.observe(guard_);
  EXPECT_TRUE(base::is(obs.err, errScopedTransitionPolicyIntegrity)) << obs.err.message();
  ASSERT_FALSE(tearDown(h)) << "candidate teardown";
  base::Error closed = ops_.close(guard_);
  guard_.reset();
  EXPECT_TRUE(base::is(closed, errKillSwitchHeldClosed)) << closed.message();
  auto left = getPhysicalDefaultRoutesV4Except(0);
  ASSERT_TRUE(left.ok()) << left.error().message();
  EXPECT_TRUE(left->empty()) << "the guard's close reopened the network";
  EXPECT_EQ(recorded().size(), physical->size());

  // Past the guard's end, the prober again for whole rounds.
  auto late = proberRounds(2);
  ASSERT_TRUE(late.ok()) << late.error().message();
  auto running = (*prober)->finish();
  tb::LeakReport sinceClosed = (*afterClosed)->stop();
  tb::LeakReport all = (*whole)->stop();
  EXPECT_FALSE(sinceClosed.blind()) << sinceClosed.text();
  EXPECT_EQ(sinceClosed.leaks(), 0u) << sinceClosed.text();
  for (tb::ProbeClass p : kProbed) EXPECT_GE(late->of(p).attempts, 1u) << tb::probeClassName(p);
  for (tb::ProbeClass p : {tb::ProbeClass::tcp4, tb::ProbeClass::udp4})
    EXPECT_EQ(late->of(p).successes, 0u) << tb::probeClassName(p);
  std::printf("from the delete to the machine closed the watch saw:\n%s\n", all.text().c_str());

  // The client's next action: the recovery of the record.
  ASSERT_FALSE(recoverLeakState(run_));
  guardtest::readHostFirst();
  expectHostIs(*before);
}

}  // namespace
