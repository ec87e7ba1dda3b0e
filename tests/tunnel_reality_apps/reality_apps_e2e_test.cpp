// The REALITY bridge application core end to end, no guard, chosen by the
// bring-up dispatch for a REALITY candidate with an application rule: the
// WireGuard device's datagrams go through the bridge client and the
// testbed's REALITY node to the WireGuard node. "fetch.exe" is routed into
// the tunnel, "other.exe" goes direct, also when a local program sent to the
// bridge's port before the device could; torn down, the host is as it was.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/format.h"
#include "testbed/topology/build_tree.h"
#include "testbed/topology/child_process.h"
#include "testbed/whoami/whoami_reply.h"
#include "tests/tunnel_reality_apps/reality_apps_host.h"
#include "vpn/client/cmd/tessaline/tunnel/approuter/application_reality_core_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/bringup_dispatch_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/tunnel_teardown_windows.h"

namespace realityapps {
namespace {

using namespace tessaline;

// Another local program's UDP socket on 127.0.0.1.
class localSender {
 public:
  localSender() : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a = loopback(0);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~localSender() { close(fd_); }
  localSender(const localSender&) = delete;
  localSender& operator=(const localSender&) = delete;
  // hostPort: "127.0.0.1:port".
  void sendTo(const std::string& hostPort) {
    sockaddr_in to = loopback(uint16_t(std::stoi(hostPort.substr(hostPort.rfind(':') + 1))));
    const char payload[] = "first";
    sendto(fd_, payload, sizeof payload, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  bool pending() const {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
  }

 private:
  static sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }
  int fd_;
};

class RealityAppsEndToEnd : public realityAppsHostTest {
 protected:
  void SetUp() override {
    realityAppsHostTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    startNodes();
    if (HasFatalFailure()) return;
    for (const char* name : {"site.test", "other.test"}) {
      topo_->dns().setRecord(name, tb::Topology::internetHostAddress());
      vpnDNS_->setRecord(name, tb::Topology::internetHostAddress());
    }
    for (const char* app : {"fetch.exe", "other.exe"}) {
      std::filesystem::copy_file(tessaline::testbed::builtFile(APP_CLIENT_PATH), dir_ / app);
      ::chmod((dir_ / app).c_str(), 0755);
    }
  }

  // The address who-am-i saw for one run of the application, or what failed.
  std::string seenBy(const std::string& app, const std::string& name) const {
    tb::ChildSpec spec;
    spec.argv = {(dir_ / app).string(), applicationRouterDNSServer, name, "7007"};
    spec.netns = topo_->clientNamespace();
    auto out = tb::captureCommand(spec);
    if (!out.ok()) return out.error().message();
    auto at = out->output.find(" seen=");
    if (at == std::string::npos) return out->output;
    auto seen = tb::parseWhoamiReply(out->output.substr(at + 6));
    return seen.ok() ? seen->address.String() : out->output;
  }

  // intruder, when there is one, sends to the bridge's port as soon as the
  // bridge client exists.
  void routesThroughTheBridge(const std::shared_ptr<localSender>& intruder);
};

void RealityAppsEndToEnd::routesThroughTheBridge(const std::shared_ptr<localSender>& intruder) {
  auto before = hostNow();
  ASSERT_TRUE(before.ok()) << before.error().message();
  workerConfig cfg = candidate();
  cfg.TrafficMode = "only_domains";
  cfg.TrafficApplications = {"fetch.exe"};
  cfg.KillSwitch = true;
  bringUpDispatchOps ops = defaultBringUpDispatchOps();
  if (intruder) {
    ops.applicationRealityBridgeCore = [intruder](
                                           const std::string& dir, const transitionGuardPtr& guard,
                                           const trafficPolicy& policy, const workerConfig& c) {
      applicationRealityCoreOps core = defaultApplicationRealityCoreOps();
      core.newClient = [made = core.newClient, intruder](const realityBridgeSettings& s) {
        auto client = made(s);
        if (client.ok()) intruder->sendTo((*client)->LocalAddr());
        return client;
      };
      return bringUpApplicationRealityBridgeCoreWith(dir, guard, policy, c, core);
    };
  }
  auto up = bringUpTunnelWithTransitionGuard(run_, nullptr, cfg, ops);
  ASSERT_TRUE(up.ok()) << up.error().message();
  tunnelHandlePtr h = *up;
  EXPECT_EQ(h->nativeProtocol, "Reality");
  EXPECT_TRUE(h->bridge.relay && h->native.dev && h->native.tunDevice && h->router.appProxy &&
              h->router.appRouter);
  EXPECT_GT(h->router.healthProxyPort, 0);
  EXPECT_EQ(h->serverIP.String(), nodeAddress());
  EXPECT_TRUE(h->serverRouteOwned);
  EXPECT_TRUE(h->router.scopedKillSwitchOn) << "a rule list keeps the kill switch scoped";
  EXPECT_FALSE(h->killSwitchOn);
  EXPECT_TRUE(h->nativeLeakMonitor);

  EXPECT_EQ(seenBy("fetch.exe", "other.test"), kVPNSource);
  EXPECT_EQ(seenBy("other.exe", "site.test"), physical().address4);
  EXPECT_TRUE(realityNode_->waitFor("authenticated"));
  EXPECT_TRUE(realityNode_->waitFor("target 127.0.0.1:" + std::to_string(kBridgePort)));
  if (intruder) {
    EXPECT_FALSE(intruder->pending()) << "nothing of the server's went to the sender";
    EXPECT_EQ(h->bridge.relay->carried().foreign, 1u);
  }

  base::Error down = tearDown(h);
  EXPECT_FALSE(down) << down.message();
  expectHostIs(*before);
}

TEST_F(RealityAppsEndToEnd, RoutesAnApplicationThroughTheBridgeAndAnotherDirect) {
  routesThroughTheBridge(nullptr);
}

TEST_F(RealityAppsEndToEnd, ALocalSenderBeforeTheDeviceDoesNotTakeTheBridge) {
  routesThroughTheBridge(std::make_shared<localSender>());
}

}  // namespace
}  // namespace realityapps
