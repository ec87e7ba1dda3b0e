// TCP throughput through the WireGuard device over the bridge against the
// same device sending plain UDP to the same node over the same veth, both
// measured in this run, each direction; and the plain device's download
// against its upload.
// Prints medians of BRIDGE_BENCH_RUNS runs, the ratios and the machine's
// load; gates nothing. Through the testbed's REALITY node (TLS 1.3, REALITY,
// VLESS and Vision), and through the VLESS stand-in node with the REALITY
// layer a pass-through.
//
//   tunnel_bridge_bench [--gtest_filter=...]
//   (env BRIDGE_BENCH_MIB, default 64; BRIDGE_BENCH_RUNS, default 3)
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/wintun/embedded_wintun.h"
#include "platform/proxy/reality/reality_layer.h"
#include "platform/proxy/vless/outbound.h"
#include "tests/netconfig/netns_env.h"
#include "tests/proxy_reality/node_peers.h"
#include "tests/tunnel_bridge/bridge_peers.h"
#include "tests/tunnel_native/awg_node.h"
#include "vpn/client/cmd/tessaline/tunnel/bridge/reality_bridge_tunnel_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/tunnel_teardown_windows.h"

namespace {

using namespace std::chrono_literals;
using namespace tessaline;
using tessaline::testbed::Topology;
namespace px = tessaline::proxy;
namespace vl = tessaline::proxy::vless;

const char* kUser = "b831381d-6324-4d53-ad4f-8cda48b30811";
const char* kShortId = "0123abcd";
const char* kServerName = "reality.test";
constexpr uint16_t kBridgePort = 7443;

// The device's peer is the node itself: plain UDP, nothing relayed.
struct directPeer final : realityBridge {
  void Start(const px::Endpoint&) override {}
  std::string LocalAddr() const override { return Topology::vpnNodeAddresses()[0] + ":51820"; }
  base::Error Close() override { return {}; }
  relayCounts carried() const override { return {}; }
};

class BridgeThroughput : public nctest::netnsTest {
 protected:
  virtual bool realityNode() const { return false; }

  void SetUp() override {
    nctest::netnsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_FALSE(wintun::configureEmbeddedWintun());
    vl::registerOutbound();
    run_ = (dir_ / "run").string();
    std::filesystem::create_directories(run_);
    ours_ = wg::generatePrivateKey();
    tunneltest::awgNodeOptions a;
    a.netns = topo_->ispNamespace();
    a.peerPublic = wg::publicKey(ours_);
    auto awg = tunneltest::awgNode::start(a);
    ASSERT_TRUE(awg.ok()) << awg.error().message();
    awgNode_ = std::move(*awg);
    if (realityNode()) {
      realitytest::bridgedNodeOptions o;
      o.netns = topo_->ispNamespace();
      o.listen = serverAddress();
      o.keyFile = (dir_ / "node.key").string();
      o.shortId = kShortId;
      o.serverName = kServerName;
      o.user = kUser;
      o.bridgePort = kBridgePort;
      o.wireguard = "127.0.0.1:51820";
      auto n = realitytest::startBridgedNode(o);
      ASSERT_TRUE(n.ok()) << n.error().message();
      publicKey_ = n->publicKey;
      realityNode_ = std::move(n->process);
      px::reality::registerRealityLayer();
      return;
    }
    vl::setRealityLayer([](std::unique_ptr<px::Stream> tcp, const vl::RealitySettings&,
                           const base::ContextPtr&) { return base::Result(std::move(tcp)); });
    bridgetest::bridgeNodeOptions b{topo_->ispNamespace(), serverAddress(),   kUser,
                                    kBridgePort,           "127.0.0.1:51820", false};
    auto node = bridgetest::bridgeNode::start(b);
    ASSERT_TRUE(node.ok()) << node.error().message();
    bridgeNode_ = std::move(*node);
  }
  static std::string serverAddress() { return Topology::vpnNodeAddresses()[0] + ":8443"; }
  void TearDown() override {
    realityNode_.reset();
    bridgeNode_.reset();
    awgNode_.reset();
    vl::setRealityLayer(nullptr);
    nctest::netnsTest::TearDown();
  }

  workerConfig candidate() const {
    workerConfig c;
    c.Transport = "reality_direct";
    c.RealityEndpoint = serverAddress();
    c.RealityUUID = kUser;
    c.RealityPublicKey = realityNode() ? publicKey_ : "Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw";
    c.RealityShortID = kShortId;
    c.RealityServerName = kServerName;
    c.RealityBridgePort = kBridgePort;
    c.WGPrivateKey = wg::toBase64(ours_);
    c.WGServerPublicKey = wg::toBase64(awgNode_->publicKey());
    c.WGAddress = "10.66.0.2/24";
    c.AllowedIPs = "0.0.0.0/0";
    c.DNS = Topology::dnsServerAddress();
    return c;
  }

  // MiB/s of one transfer of mib MiB with the internet host: a download, or
  // an upload timed until the host has read the last byte.
  double transfer(uint16_t port, size_t mib, bool up) {
    int listener = listenOnInternet(port);
    EXPECT_GE(listener, 0);
    if (listener < 0) return 0;
    size_t got = 0;
    std::thread server([listener, mib, up, &got] {
      int c = accept(listener, nullptr, nullptr);
      std::vector<char> chunk(256 * 1024, 'b');
      if (up) {
        for (ssize_t n; c >= 0 && (n = recv(c, chunk.data(), chunk.size(), 0)) > 0;)
          got += size_t(n);
      } else {
        for (size_t sent = 0; c >= 0 && sent < (mib << 20); sent += chunk.size())
          if (send(c, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) break;
      }
      if (c >= 0) close(c);
    });
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, Topology::internetHostAddress().c_str(), &to.sin_addr);
    auto start = std::chrono::steady_clock::now();
    size_t moved = 0;
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
      std::vector<char> buf(256 * 1024, 'u');
      if (up) {
        for (size_t sent = 0; sent < (mib << 20); sent += buf.size())
          if (send(fd, buf.data(), buf.size(), MSG_NOSIGNAL) <= 0) break;
        shutdown(fd, SHUT_WR);
      } else {
        for (ssize_t n; (n = recv(fd, buf.data(), buf.size(), 0)) > 0;) moved += size_t(n);
      }
    } else {
      shutdown(listener, SHUT_RDWR);
    }
    server.join();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    close(fd);
    close(listener);
    if (up) moved = got;
    EXPECT_EQ(moved, mib << 20);
    return double(moved) / (1 << 20) / s;
  }

  double measure(bool overBridge, size_t mib, bool upload = false) {
    realityBridgeTunnelOps ops = defaultRealityBridgeTunnelOps();
    if (!overBridge) {
      ops.newClient = [](const realityBridgeSettings&) -> base::Result<realityBridgePtr> {
        return realityBridgePtr(std::make_shared<directPeer>());
      };
    } else {
      ops.newClient = [](const realityBridgeSettings& s) -> base::Result<realityBridgePtr> {
        auto c = realityBridgeClient::NewClient(s);
        if (!c.ok()) return c.error();
        return realityBridgePtr(*c);
      };
    }
    auto up = bringUpRealityBridgeTunnel(run_, "exclude_domains", {}, candidate(), ops);
    EXPECT_TRUE(up.ok()) << up.error().message();
    if (!up.ok()) return 0;
    // A port of its own each time: the last one's connection may linger.
    double rate = transfer(nextPort_++, mib, upload);
    EXPECT_FALSE(tearDown(*up));
    return rate;
  }

  std::string run_;
  uint16_t nextPort_ = 7100;
  wg::Key ours_{};
  std::unique_ptr<tunneltest::awgNode> awgNode_;
  std::unique_ptr<bridgetest::bridgeNode> bridgeNode_;
  std::unique_ptr<realitytest::nodeProcess> realityNode_;
  std::string publicKey_;

  static double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
  }
  static std::string load() {
    std::ifstream f("/proc/loadavg");
    std::string one, five, fifteen;
    f >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen + " on " +
           std::to_string(std::thread::hardware_concurrency()) + " cores";
  }

  void report(const char* path) {
    const char* env = std::getenv("BRIDGE_BENCH_MIB");
    const size_t mib = env ? size_t(std::atoi(env)) : 64;
    const char* runsEnv = std::getenv("BRIDGE_BENCH_RUNS");
    const int runs = std::max(1, runsEnv ? std::atoi(runsEnv) : 3);
    std::string before = load();
    std::vector<double> down, upload, bridged, bridgedUp;
    for (int k = 0; k < runs; k++) {
      down.push_back(measure(false, mib));
      upload.push_back(measure(false, mib, true));
      bridged.push_back(measure(true, mib));
      bridgedUp.push_back(measure(true, mib, true));
    }
    double plain = median(down), up = median(upload), over = median(bridged),
           overUp = median(bridgedUp);
    std::printf("load before %s, after %s; medians of %d runs of %zu MiB\n", before.c_str(),
                load().c_str(), runs, mib);
    std::printf("device over plain UDP: download %.1f MiB/s, upload %.1f MiB/s, ratio %.2f\n",
                plain, up, up > 0 ? plain / up : 0.0);
    std::printf("download: plain UDP %.1f MiB/s, over the bridge (%s) %.1f MiB/s, ratio %.2f\n",
                plain, path, over, plain > 0 ? over / plain : 0.0);
    std::printf("upload: plain UDP %.1f MiB/s, over the bridge (%s) %.1f MiB/s, ratio %.2f\n", up,
                path, overUp, up > 0 ? overUp / up : 0.0);
  }
};

class RealityThroughput : public BridgeThroughput {
 protected:
  bool realityNode() const override { return true; }
};

TEST_F(RealityThroughput, RealityNodeAgainstPlainUdp) {
  report("REALITY node");
}

TEST_F(BridgeThroughput, PassThroughLayerAgainstPlainUdp) {
  report("pass-through layer");
}

}  // namespace
