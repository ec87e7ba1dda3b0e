// A speed test on a road: the real worker's tunnel against a VPN node of the
// testbed, the node diagnostics on the internet host behind the nodes (HTTPS
// with a test-CA leaf, paced per direction), and a leak watch on the client's
// physical links that tallies every packet to the diagnostics address. The
// short form's plan is small (the worker shrinks its own by the environment
// of a test build); the full form measures with the real plan.
#pragma once

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "base/hex.h"
#include "testbed/leakwatch/leak_watch.h"
#include "testbed/node-diagnostics/node_diagnostics.h"
#include "testbed/node-diagnostics/pacer.h"
#include "testbed/sanitizer.h"
#include "tests/proxy_reality/node_peers.h"
#include "tests/speedtest/node_fixture.h"
#include "tests/tunnel_hysteria2/node_fixture.h"
#include "tests/worker_control/road_fixture.h"

namespace tessaline::speedroad {

using namespace std::chrono_literals;
namespace tb = tessaline::testbed;

constexpr const char* kPlanEnv = "TESSALINE_SPEED_TEST_PLAN";
// The short form: at the paced rate each phase ends at its byte limit in
// about two seconds. Every chunk costs a round trip through the tunnel that
// the rate shows: a download's is mostly hidden by the pacer, which goes on
// from where the last chunk ended, but an upload chunk counts only once the
// node has read it all, so the upload is one chunk. The rate stays far below
// what each road carries on a loaded machine under ASan, where the REALITY
// bridge's upload is the slowest.
struct speedForm {
  int64_t rate;      // bits per second, each way
  std::string plan;  // for the worker's environment; empty: its own plan
};
inline const speedForm kShortForm{16000000, "4000000,2000000,4000000,4000000"};
inline const speedForm kSlowRoadShortForm{4000000, "1000000,500000,1000000,1000000"};
// The full form: the worker's own plan (150 MB down, 30 MB up, 4 s phases)
// at a rate the roads carry.
inline const speedForm kFullForm{40000000, ""};
constexpr int64_t kMemoryGrowthLimit = 20 * 1000 * 1000;

// What one test through the worker gave and what the world saw of it.
struct speedOutcome {
  std::string id;
  clientSpeedTestMeasurement m;
  std::string err;  // empty when the test succeeded
  ::testbed::nodeDiagnosticsRecord node;
  tb::LeakReport watched;
  int64_t memoryGrowth = 0;  // the worker's peak during the test over its size before
};

// A /proc/<pid>/status value in bytes; -1 when unreadable.
inline int64_t processMemory(int pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) != 0) continue;
    return std::stoll(line.substr(key.size() + 1)) * 1024;
  }
  return -1;
}

inline std::string newTestID() {
  unsigned char raw[12];
  RAND_bytes(raw, sizeof raw);
  return base::hexEncode(std::string_view(reinterpret_cast<char*>(raw), sizeof raw));
}

class speedRoadFixture : public roadtest::roadFixture {
 protected:
  virtual speedForm form() const { return kShortForm; }

  void SetUp() override {
    if (!form().plan.empty()) ::setenv(kPlanEnv, form().plan.c_str(), 1);
    roadFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ::testbed::nodeDiagnostics::options o;
    o.host = tb::Topology::internetHostAddress();
    o.netns = topo_->internetNamespace();
    auto d = ::testbed::nodeDiagnostics::start(o);
    ASSERT_TRUE(d.ok()) << d.error().message();
    diag_ = std::move(*d);
  }
  void TearDown() override {
    diag_.reset();
    roadFixture::TearDown();
    reality_.reset();
    wireguard_.reset();
    hysteria_.reset();
    ::unsetenv(kPlanEnv);
  }

  std::string diagnosticsAddress() const { return tb::Topology::internetHostAddress(); }
  std::string dataURL(const std::string& id) const {
    return diag_->baseURL() + "/api/v1/diagnostics/speed-test/data/" + id;
  }

  tb::LeakWatchOptions watchOptions() const {
    tb::LeakWatchOptions o = tb::leakWatchOptionsFor(*topo_);
    o.tallied = {*base::ipAddress::parse(diagnosticsAddress())};
    return o;
  }
  uint64_t sentToDiagnostics(const tb::LeakReport& r) const {
    auto it = r.sentTo.find(diagnosticsAddress());
    return it == r.sentTo.end() ? 0 : it->second;
  }

  // With no tunnel up a request to the diagnostics address leaves by the
  // physical link: a watch that later counts none there must see this one.
  void calibrate() {
    auto watch = tb::LeakWatch::start(watchOptions());
    ASSERT_TRUE(watch) << watch.error().message();
    auto client = speedTestHTTPClientWith(testing::directDialer(), diag_->pin());
    ASSERT_TRUE(client.ok());
    httpTransportRequest req;
    req.url = dataURL(newTestID()) + "/ping";
    req.ctx = base::withTimeout(base::background(), 10s).first;
    (void)client->client.send(req);
    const bool seen = (*watch)->waitUntil(
        [this](const tb::LeakReport& r) { return sentToDiagnostics(r) > 0; }, 10000ms);
    tb::LeakReport r = (*watch)->stop();
    ASSERT_TRUE(seen) << "blind: the watch missed a direct request\n" << r.text();
    ASSERT_FALSE(r.blind()) << r.text();
  }

  // One test through the worker of t, both ways paced at the form's rate.
  speedOutcome measureThrough(tunnel& t) {
    speedOutcome out;
    diag_->setRates(form().rate, form().rate);
    const std::string id = out.id = newTestID();
    const std::string token = diag_->issue(id);
    auto watch = tb::LeakWatch::start(watchOptions());
    EXPECT_TRUE(watch) << watch.error().message();
    if (!watch) return out;
    const int pid = static_cast<int>(win::GetProcessId(t.workerProcess.get()));
    // The peak is reset so that it tells what the test itself took.
    std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
    const int64_t before = processMemory(pid, "VmRSS");
    auto r = t.RunSpeedTest(id, dataURL(id), diag_->pin(), token, 1400, 90s);
    out.memoryGrowth = processMemory(pid, "VmHWM") - before;
    out.watched = (*watch)->stop();
    out.node = diag_->record(id);
    if (r.hasValue()) out.m = *r;
    if (!r.ok()) out.err = r.error().message();
    return out;
  }

  // The numbers are real: paced, counted by the node, carried by the
  // tunnel, seen from its side only, and nothing went by the physical link.
  void expectRealNumbers(const speedOutcome& o, const std::string& path,
                         const std::string& tunnelSide) {
    const clientSpeedTestMeasurement& m = o.m;
    ASSERT_EQ(o.err, "");
    const double r = static_cast<double>(form().rate) / 1e6;
    std::printf(
        "%s: paced %.1f Mbit/s, download %.2f Mbit/s (%.3f R, %lld bytes), upload %.2f "
        "Mbit/s (%.3f R, %lld bytes), worker memory +%lld KB; the node's floors %.2f and %.2f "
        "Mbit/s\n",
        path.c_str(), r, m.DownloadMbps, m.DownloadMbps / r,
        static_cast<long long>(m.DownloadBytes), m.UploadMbps, m.UploadMbps / r,
        static_cast<long long>(m.UploadBytes), static_cast<long long>(o.memoryGrowth / 1000),
        ::testbed::measuredFloorMbps(m.DownloadBytes, o.node.downloadSpan, form().rate),
        ::testbed::measuredFloorMbps(m.UploadBytes, o.node.uploadSpan, form().rate));
    EXPECT_EQ(m.TransportPath, path);
    EXPECT_EQ(m.LatencySamples, 10);
    EXPECT_GE(m.DownloadMbps,
              ::testbed::measuredFloorMbps(m.DownloadBytes, o.node.downloadSpan, form().rate));
    // Faster than the pacer lets through would be a number made up.
    EXPECT_LE(m.DownloadMbps, ::testbed::pacedCeilingMbps(m.DownloadBytes, form().rate));
    EXPECT_GE(m.UploadMbps,
              ::testbed::measuredFloorMbps(m.UploadBytes, o.node.uploadSpan, form().rate));
    EXPECT_LE(m.UploadMbps, ::testbed::pacedCeilingMbps(m.UploadBytes, form().rate));
    EXPECT_GT(m.DownloadBytes, 0);
    EXPECT_GT(m.UploadBytes, 0);
    EXPECT_EQ(o.node.downloadBytes, m.DownloadBytes);
    EXPECT_EQ(o.node.uploadBytes, m.UploadBytes);
    EXPECT_GE(m.TunnelRXDelta, m.DownloadBytes);
    EXPECT_GE(m.TunnelTXDelta, m.UploadBytes);
    EXPECT_EQ(o.node.refused, 0);
    EXPECT_EQ(o.node.sources, std::set<std::string>{tunnelSide});
    EXPECT_FALSE(o.watched.blind()) << o.watched.text();
    EXPECT_EQ(sentToDiagnostics(o.watched), 0u) << o.watched.text();
    EXPECT_GE(o.memoryGrowth, 0);
    // A sanitizer's quarantine and shadow pages count in the worker's memory.
    if (!kSanitizedBuild) {
      EXPECT_LT(o.memoryGrowth, kMemoryGrowthLimit);
    }
  }

  // The REALITY node in front of a WireGuard node, both in the ISP namespace.
  serverConfig realityServer(const std::string& name) {
    tunneltest::awgNodeOptions a;
    a.netns = topo_->ispNamespace();
    a.peerPublic = wg::publicKey(ours_);
    auto awg = tunneltest::awgNode::start(a);
    EXPECT_TRUE(awg.ok()) << awg.error().message();
    if (!awg.ok()) return {};
    wireguard_ = std::move(*awg);
    auto n = realitytest::startRoadBridgedNode(topo_->ispNamespace(),
                                               tb::Topology::vpnNodeAddresses()[0] + ":8443",
                                               (root_ / "reality.key").string());
    EXPECT_TRUE(n.ok()) << n.error().message();
    if (!n.ok()) return {};
    reality_ = std::move(n->process);
    serverConfig s = n->server;
    s.ServerName = s.ServerID = name;
    s.WGPrivateKey = wg::toBase64(ours_);
    s.WGServerPublicKey = wg::toBase64(wireguard_->publicKey());
    s.WGAddress = "10.66.0.2/24";
    s.AllowedIPs = "0.0.0.0/0";
    s.MTU = 1420;
    s.DNS = tb::Topology::dnsServerAddress();
    return s;
  }

  serverConfig hysteriaServer(const std::string& name) {
    auto n = hy2test::node::start(*topo_, {});
    EXPECT_TRUE(n.ok()) << n.error().message();
    if (!n.ok()) return {};
    hysteria_ = std::move(*n);
    serverConfig s;
    s.ServerName = s.ServerID = name;
    s.HysteriaEndpoint = hysteria_->endpoint();
    s.HysteriaAuth = hy2test::kPassword;
    s.HysteriaServerName = "node.test";
    s.HysteriaCertificateSHA256 = hysteria_->digest();
    s.MTU = 1420;
    s.DNS = tb::Topology::dnsServerAddress();
    return s;
  }

  std::shared_ptr<tunnel> connectWith(const std::string& transport, const serverConfig& s) {
    auto t = startTunnelCancelable(transport, {}, "auto", false, nullptr, s, nullptr);
    EXPECT_TRUE(t.ok()) << t.error().message();
    if (!t.ok()) return nullptr;
    tunnels_.push_back(*t);
    return *t;
  }

  std::unique_ptr<::testbed::nodeDiagnostics> diag_;
  std::unique_ptr<tunneltest::awgNode> wireguard_;
  std::unique_ptr<realitytest::nodeProcess> reality_;
  std::unique_ptr<hy2test::node> hysteria_;
};

}  // namespace tessaline::speedroad
