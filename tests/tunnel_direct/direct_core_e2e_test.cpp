// The direct core end to end in the client namespace: the Hysteria2 node
// of the testbed, the core's own router without the guard, and two small
// applications ("fetch.exe", "other.exe") that resolve through the router
// and ask who-am-i; behind a real guard, a connection through its relay.
// Afterwards the host is as it was.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "base/strings.h"
#include "testbed/topology/build_tree.h"
#include "testbed/topology/child_process.h"
#include "testbed/topology/dns_server.h"
#include "testbed/whoami/whoami_reply.h"
#include "tests/leak_guard/guarded_candidate.h"
#include "tests/tunnel_hysteria2/node_fixture.h"
#include "tests/tunnel_router/router_host.h"
#include "vpn/client/cmd/tessaline/tunnel/approuter/application_direct_core_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/bringup_dispatch_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/tunnel_teardown_windows.h"

namespace directtest {
namespace {

using namespace tessaline;
using namespace std::chrono_literals;
namespace tb = tessaline::testbed;

// The ISP's end of the link to the internet host: where the node's own
// dials come from.
constexpr char kNodeDialSource[] = "192.0.2.1";

// A second node address of the ISP side serves the VPN's names.
std::string vpnDNSAddress() {
  return tb::Topology::vpnNodeAddresses().at(1);
}

// Another local process on a loopback port: one byte to report for each
// connection it accepts ('c') and each read that brought data ('d').
class squatter {
 public:
  static base::Result<std::unique_ptr<squatter>> start(const std::string& netns) {
    int ports[2], report[2];
    if (pipe2(ports, O_CLOEXEC) != 0) return base::newError("pipe");
    if (pipe2(report, O_CLOEXEC) != 0) return base::newError("pipe");
    auto child = tb::ChildProcess::run(
        [ports, report]() -> int {
          int l = ::socket(AF_INET, SOCK_STREAM, 0);
          sockaddr_in a{};
          a.sin_family = AF_INET;
          a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          socklen_t len = sizeof a;
          if (::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 16) != 0 ||
              ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return 1;
          uint16_t port = ntohs(a.sin_port);
          if (::write(ports[1], &port, sizeof port) != sizeof port) return 1;
          for (;;) {
            int c = ::accept(l, nullptr, nullptr);
            if (c < 0) continue;
            if (::write(report[1], "c", 1) != 1) return 1;
            char buf[512];
            while (::read(c, buf, sizeof buf) > 0)
              if (::write(report[1], "d", 1) != 1) return 1;
            ::close(c);
          }
        },
        netns);
    ::close(ports[1]);
    ::close(report[1]);
    if (!child) {
      ::close(ports[0]);
      ::close(report[0]);
      return child.error();
    }
    std::unique_ptr<squatter> s(new squatter(std::move(*child), report[0]));
    pollfd p{ports[0], POLLIN, 0};
    uint16_t port = 0;
    bool got = ::poll(&p, 1, 10000) == 1 && ::read(ports[0], &port, sizeof port) == sizeof port;
    ::close(ports[0]);
    if (!got) return base::newError("the squatter did not listen");
    s->port_ = port;
    return s;
  }
  ~squatter() {
    child_.stop();
    ::close(report_);
  }
  int port() const { return port_; }
  // Whether it accepted a connection, within a bound.
  bool connected() {
    auto until = std::chrono::steady_clock::now() + 5s;
    while (seen_.find('c') == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      pollfd p{report_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
      char buf[256];
      ssize_t n = ::read(report_, buf, sizeof buf);
      if (n <= 0) return false;
      seen_.append(buf, size_t(n));
    }
    return true;
  }
  // What it reported, once it has ended.
  std::string stopAndReport() {
    child_.stop();
    std::string out = seen_;
    char buf[256];
    for (ssize_t n; (n = ::read(report_, buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
    return out;
  }

 private:
  squatter(tb::ChildProcess child, int report) : child_(std::move(child)), report_(report) {}
  tb::ChildProcess child_;
  int report_ = -1;
  int port_ = 0;
  std::string seen_;
};

class DirectCoreEndToEnd : public routertest::routerHostTest {
 protected:
  void SetUp() override {
    routerHostTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto vpnDNS = tb::DnsServer::start(topo_->ispNamespace(), vpnDNSAddress());
    ASSERT_TRUE(vpnDNS.ok()) << vpnDNS.error().message();
    vpnDNS_ = std::move(*vpnDNS);
    for (const char* name : {"site.test", "other.test"}) {
      topo_->dns().setRecord(name, tb::Topology::internetHostAddress());
      vpnDNS_->setRecord(name, tb::Topology::internetHostAddress());
    }
    for (const char* app : {"fetch.exe", "other.exe"}) {
      std::filesystem::copy_file(tessaline::testbed::builtFile(APP_CLIENT_PATH), dir_ / app);
      ::chmod((dir_ / app).c_str(), 0755);
    }
  }
  void TearDown() override {
    node_.reset();
    vpnDNS_.reset();
    routerHostTest::TearDown();
  }

  void startNode(const std::optional<std::string>& salamander) {
    node_.reset();
    auto n = hy2test::node::start(*topo_, {.salamander = salamander});
    ASSERT_TRUE(n.ok()) << n.error().message();
    node_ = std::move(*n);
  }

  workerConfig candidate(const std::optional<std::string>& salamander) const {
    workerConfig c;
    c.ServerName = "Node";
    c.Transport = "hysteria2";
    c.HysteriaEndpoint = node_->endpoint();
    c.HysteriaAuth = hy2test::kPassword;
    c.HysteriaServerName = "node.test";
    c.HysteriaCertificateSHA256 = node_->digest();
    c.HysteriaSalamanderPassword = salamander.value_or("");
    c.MTU = 1420;
    c.DNS = vpnDNSAddress();
    c.DNSRoutingLogPath = journal_;
    return c;
  }

  // "ip=<answer> seen=<who-am-i line>" of one run of the application.
  std::string runApp(const std::string& app, const std::string& name) const {
    tb::ChildSpec spec;
    spec.argv = {(dir_ / app).string(), applicationRouterDNSServer, name, "7007"};
    spec.netns = topo_->clientNamespace();
    auto out = tb::captureCommand(spec);
    return out.ok() ? out->output : out.error().message();
  }

  // Who-am-i's view of the application's connection; "" when none came.
  std::string seenBy(const std::string& app, const std::string& name) const {
    std::string out = runApp(app, name);
    auto at = out.find(" seen=");
    if (at == std::string::npos) return "";
    auto seen = tb::parseWhoamiReply(base::trimSpace(out.substr(at + 6)));
    return seen.ok() ? seen->address.String() : "";
  }

  static size_t asked(const tb::DnsServer& s, const std::string& name) {
    size_t n = 0;
    for (const auto& q : s.queryLog()) n += q.name == name && q.type == 1;
    return n;
  }

  std::unique_ptr<hy2test::node> node_;
  std::unique_ptr<tb::DnsServer> vpnDNS_;
};

TEST_F(DirectCoreEndToEnd, ApplicationsTakeTheNodeOrThePhysicalPath) {
  // The second row comes up through the bring-up dispatch, as the worker's.
  struct row {
    const char* name;
    std::optional<std::string> salamander;
    bool throughDispatch;
  };
  const std::vector<row> rows = {{"plain QUIC", std::nullopt, false},
                                 {"Salamander, through the dispatch", "obfs-secret", true}};
  auto before = hostNow();
  ASSERT_TRUE(before.ok()) << before.error().message();
  const trafficPolicy policy{"exclude_domains", {}, {}, {"other.exe"}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    startNode(r.salamander);
    if (HasFatalFailure()) return;
    workerConfig cfg = candidate(r.salamander);
    cfg.TrafficMode = policy.mode;
    cfg.TrafficApplications = policy.applications;
    auto h = r.throughDispatch
                 ? bringUpTunnelWithTransitionGuard(run_, nullptr, cfg, defaultBringUpDispatchOps())
                 : bringUpApplicationDirectCore(run_, nullptr, policy, cfg);
    ASSERT_TRUE(h.ok()) << h.error().message();
    EXPECT_EQ((*h)->nativeProtocol, "Hysteria2");
    EXPECT_NE((*h)->direct.tunnel, nullptr);
    EXPECT_GT((*h)->router.healthProxyPort, 0);
    EXPECT_TRUE((*h)->serverRouteOwned);

    size_t ispBefore = asked(topo_->dns(), "site.test");
    EXPECT_EQ(seenBy("fetch.exe", "site.test"), kNodeDialSource)
        << "routed to the VPN: the node dialled who-am-i";
    EXPECT_GT(asked(*vpnDNS_, "site.test"), 0u);
    EXPECT_EQ(asked(topo_->dns(), "site.test"), ispBefore) << "the ISP never saw the name";
    EXPECT_EQ(seenBy("other.exe", "other.test"), physical().address4) << "excluded: direct";
    auto stats = (*h)->direct.tunnel->Stats();
    EXPECT_TRUE(stats.valid);
    EXPECT_GT(stats.received, 0);

    EXPECT_FALSE(tearDown(*h));
    expectHostIs(*before);
  }
}

// No router of its own behind the guard: the relay is the way in.
TEST_F(DirectCoreEndToEnd, CandidateBehindTheGuardThroughTheRelay) {
  startNode(std::nullopt);
  if (HasFatalFailure()) return;
  guardtest::checkCandidateBehindGuard({run_, candidate(std::nullopt), "Hysteria2", kNodeDialSource,
                                        [this] { return hostNow(); },
                                        [this](const tb::snapshot::Lines& l) { expectHostIs(l); }});
}

// The port is free only when it is tested, and the router is sent to it
// before the client listens: a local process that takes it first gets no
// traffic from the router, and the core fails and undoes everything.
TEST_F(DirectCoreEndToEnd, PortTakenByAnotherProcessFailsClosed) {
  startNode(std::nullopt);
  if (HasFatalFailure()) return;
  auto other = squatter::start(topo_->clientNamespace());
  ASSERT_TRUE(other.ok()) << other.error().message();
  auto before = hostNow();
  ASSERT_TRUE(before.ok()) << before.error().message();

  applicationDirectCoreOps ops = defaultApplicationDirectCoreOps();
  ops.freePort = [&]() -> base::Result<int> { return (*other)->port(); };
  std::string whileRouterRan;
  ops.newClient = [&](int port, const workerConfig& c) {
    // The router runs and points at the squatter's port.
    whileRouterRan = runApp("fetch.exe", "site.test");
    return newHysteria2DirectTunnel(port, c);
  };
  const trafficPolicy policy{"only_domains", {}, {"site.test"}, {}};
  auto h = bringUpApplicationDirectCoreWith(run_, nullptr, policy, candidate(std::nullopt), ops);
  if (h.ok()) {
    EXPECT_FALSE(tearDown(*h));
    FAIL() << "came up on a port another process holds";
  }
  EXPECT_FALSE(base::is(h.error(), errTunnelCleanupIncomplete)) << h.error().message();
  EXPECT_NE(h.error().message().find("bind 127.0.0.1:"), std::string::npos) << h.error().message();
  EXPECT_NE(whileRouterRan.find("ip=198.1"), std::string::npos) << whileRouterRan;
  EXPECT_TRUE(whileRouterRan.ends_with("seen=") || whileRouterRan.ends_with("seen=\n"))
      << whileRouterRan;
  EXPECT_TRUE((*other)->connected()) << "the router did dial the port";
  EXPECT_EQ((*other)->stopAndReport().find('d'), std::string::npos)
      << "the router sent nothing to a listener of another process";
  EXPECT_FALSE(std::filesystem::exists(dir_ / "run" / "leakstate.json"));
  expectHostIs(*before);
}

}  // namespace
}  // namespace directtest
