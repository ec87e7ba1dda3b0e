// The bridge client against our VLESS server half on 127.0.0.1, through a
// stand-in REALITY layer that passes the TCP stream through: datagrams and
// frames both ways, what it counts, the drops, the failures of NewClient that must leave
// nothing running, and the ends of the relay loops.
#include <dirent.h>

#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "base/context.h"
#include "platform/proxy/vless/header.h"
#include "platform/proxy/vless/outbound.h"
#include "platform/proxy/vless/settings.h"
#include "tests/proxy_vless/node.h"
#include "tests/tunnel_bridge/bridge_peers.h"
#include "vpn/client/cmd/tessaline/common/socket_dial.h"
#include "vpn/client/cmd/tessaline/tunnel/bridge/reality_bridge_client_windows.h"
#include "vpn/core/pkg/reality/frame.h"

namespace {

using namespace std::chrono_literals;
using namespace tessaline;
using bridgetest::bytes;
using bridgetest::Bytes;
namespace px = tessaline::proxy;
namespace vl = tessaline::proxy::vless;

const char* kUser = "b831381d-6324-4d53-ad4f-8cda48b30811";
const char* kPublicKey = "Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw";

// The process's listening TCP sockets, by inode.
std::set<std::string> listeningSockets() {
  std::set<std::string> ours;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) {
      char target[64] = {};
      std::string path = std::string("/proc/self/fd/") + e->d_name;
      ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
      std::string t(target, n > 0 ? size_t(n) : 0);
      if (t.rfind("socket:[", 0) == 0) ours.insert(t.substr(8, t.size() - 9));
    }
    closedir(d);
  }
  std::set<std::string> listening;
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string sl, local, remote, st, queues, timer, retr, uid, timeout, inode;
      f >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode;
      if (st == "0A" && ours.count(inode)) listening.insert(inode);
    }
  }
  return listening;
}

int threadCount() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

class BridgeClient : public ::testing::Test {
 protected:
  void SetUp() override {
    vl::registerOutbound();
    vl::setRealityLayer(
        [this](std::unique_ptr<px::Stream> tcp, const vl::RealitySettings& s,
               const base::ContextPtr&) -> base::Result<std::unique_ptr<px::Stream>> {
          std::lock_guard lock(mu_);
          seen_.push_back(s);
          return tcp;
        });
  }
  void TearDown() override { vl::setRealityLayer(nullptr); }

  static realityBridgeSettings settings(uint16_t serverPort, uint16_t bridgePort) {
    realityBridgeSettings s;
    s.server = "127.0.0.1:" + std::to_string(serverPort);
    s.userID = kUser;
    s.publicKey = kPublicKey;
    s.shortID = "0123abcd";
    s.serverName = "www.example.com";
    s.bridgePort = bridgePort;
    return s;
  }

  realityBridgeOptions observed() {
    realityBridgeOptions o;
    o.loopEnded = [this](std::string_view loop, const base::Error&) {
      events_.add("ended " + std::string(loop));
    };
    o.dropped = [this](const px::Endpoint& from) { events_.add("dropped " + from.String()); };
    return o;
  }

  // A client through the node to the bridge end, its connection accepted,
  // made and started for device, the socket a device's bind would be.
  realityBridgeClientPtr made() {
    auto c = realityBridgeClient::NewClient(settings(node_->port(), bridge_.port()), observed());
    EXPECT_TRUE(c.ok()) << c.error().message();
    if (!c.ok()) return nullptr;
    EXPECT_TRUE(bridge_.accept(10s));
    return *c;
  }
  static void startFor(realityBridgeClient& c, const bridgetest::udpPeer& device) {
    c.Start({base::ipAddress::v4(127, 0, 0, 1), device.port()});
  }
  void onlyTheDevice(bool intruderFirst);
  realityBridgeClientPtr connected() {
    auto c = made();
    if (c) startFor(*c, device_);
    return c;
  }

  // Sockets of the node and the bridge end are made before any client.
  struct winsock {
    winsock() { EXPECT_FALSE(startWinsock()); }
  } winsock_;
  std::mutex mu_;
  std::vector<vl::RealitySettings> seen_;
  bridgetest::eventLog events_;
  std::unique_ptr<vlesstest::VlessNode> node_ = std::make_unique<vlesstest::VlessNode>(
      std::vector<vl::User>{{*vl::parseUuid(kUser), std::string(vl::kFlowVision)}});
  bridgetest::bridgeEnd bridge_;
  bridgetest::udpPeer device_;
};

TEST_F(BridgeClient, CarriesEachDatagramAsOneFrameAndEachFrameBackAsOneDatagram) {
  auto client = connected();
  ASSERT_TRUE(client);
  EXPECT_EQ(client->LocalAddr().rfind("127.0.0.1:", 0), 0u);
  bridgetest::udpPeer& device = device_;
  device.sendTo(client->LocalAddr(), bytes("handshake"));
  EXPECT_EQ(bridge_.readFrame(10s), bytes("handshake"));
  device.sendTo(client->LocalAddr(), Bytes(1400, 0x5a));
  EXPECT_EQ(bridge_.readFrame(10s), Bytes(1400, 0x5a));

  // Two frames in one write, the first empty, come back as two datagrams.
  bridge_.writeRaw({0, 0, 0, 3, 'a', 'b', 'c'});
  EXPECT_EQ(device.recv(10s), Bytes{});
  EXPECT_EQ(device.recv(10s), bytes("abc"));
  bridge_.writeFrame(Bytes(65507, 0x11));
  EXPECT_EQ(device.recv(10s), Bytes(65507, 0x11));
  const relayCounts counted = client->carried();
  EXPECT_EQ(counted.toServer, 2u);
  EXPECT_EQ(counted.toDevice, 3u);
  EXPECT_EQ(counted.foreign, 0u);

  // The engine was given the document's REALITY settings and the target is
  // the bridge port on the server's own loopback.
  EXPECT_EQ(node_->outcomes(1),
            std::vector<std::string>{"127.0.0.1:" + std::to_string(bridge_.port())});
  {
    std::lock_guard lock(mu_);
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_EQ(seen_[0].serverName, "www.example.com");
    EXPECT_EQ(seen_[0].fingerprint, "chrome");
    EXPECT_EQ(seen_[0].shortId, (Bytes{0x01, 0x23, 0xab, 0xcd}));
  }

  EXPECT_FALSE(client->Close());
  EXPECT_TRUE(events_.waitFor("ended local", 1s));
  EXPECT_TRUE(events_.waitFor("ended stream", 1s));
  EXPECT_FALSE(bridge_.readFrame(10s)) << "the bridge connection ends with the client";
  EXPECT_FALSE(client->Close()) << "a second close returns the first result";
}

// Batches both ways keep every datagram whole and in order: a segmented
// send of the device arrives as one frame per datagram, and frames that
// come in one write reach the device as datagrams of their own, whatever
// runs of sizes they make.
TEST_F(BridgeClient, BatchesKeepEachDatagramWholeAndInOrder) {
  auto client = connected();
  ASSERT_TRUE(client);
  Bytes batch;
  for (uint8_t k = 0; k < 40; k++) batch.insert(batch.end(), 1400, k);
  batch.insert(batch.end(), 600, 0xee);
  device_.sendSegmented(client->LocalAddr(), batch, 1400);
  for (uint8_t k = 0; k < 40; k++) ASSERT_EQ(bridge_.readFrame(10s), Bytes(1400, k)) << int(k);
  EXPECT_EQ(bridge_.readFrame(10s), Bytes(600, 0xee));

  // Runs of one size, each ended by a shorter datagram, a larger one, an
  // empty one or a run's limit of datagrams.
  std::vector<Bytes> sent;
  auto add = [&](size_t n, size_t size) {
    for (size_t k = 0; k < n; k++) sent.push_back(Bytes(size, uint8_t(sent.size())));
  };
  add(70, 1400);
  add(1, 900);
  add(3, 1400);
  add(1, 0);
  add(2, 65507);
  add(5, 120);
  add(1, 1500);
  add(50, 1300);
  Bytes wire;
  for (const Bytes& d : sent) ASSERT_FALSE(tessaline::reality::appendFrame(wire, d));
  bridge_.writeRaw(wire);
  for (size_t k = 0; k < sent.size(); k++) {
    auto got = device_.recv(10s);
    ASSERT_TRUE(got) << k;
    ASSERT_EQ(*got, sent[k]) << k;
  }
  const relayCounts counted = client->carried();
  EXPECT_EQ(counted.toServer, 41u);
  EXPECT_EQ(counted.toDevice, sent.size());
}

TEST_F(BridgeClient, FramesBeforeTheDevicesFirstDatagramReachTheDevice) {
  auto client = connected();
  ASSERT_TRUE(client);
  bridge_.writeFrame(bytes("early"));
  EXPECT_EQ(device_.recv(10s), bytes("early"));
  device_.sendTo(client->LocalAddr(), bytes("first"));
  EXPECT_EQ(bridge_.readFrame(10s), bytes("first"));
}

// Senders other than the device, whether before its first datagram or
// after, are dropped and counted; the server's frames go to the device only.
void BridgeClient::onlyTheDevice(bool intruderFirst) {
  auto client = made();
  ASSERT_TRUE(client);
  bridgetest::udpPeer intruder;
  const std::string from = "127.0.0.1:" + std::to_string(intruder.port());
  // Sent before the loops run, so the bridge reads them first.
  if (intruderFirst) {
    intruder.sendTo(client->LocalAddr(), bytes("intruder"));
    intruder.sendTo(client->LocalAddr(), bytes("intruder again"));
  }
  startFor(*client, device_);
  if (!intruderFirst) {
    device_.sendTo(client->LocalAddr(), bytes("early device"));
    EXPECT_EQ(bridge_.readFrame(10s), bytes("early device"));
    intruder.sendTo(client->LocalAddr(), bytes("intruder"));
    intruder.sendTo(client->LocalAddr(), bytes("intruder again"));
  }
  ASSERT_TRUE(events_.waitFor("dropped " + from, 10s));
  // Frames keep their order, so the next one proves the intruder's never went.
  device_.sendTo(client->LocalAddr(), bytes("device"));
  EXPECT_EQ(bridge_.readFrame(10s), bytes("device"));
  bridge_.writeFrame(bytes("reply"));
  EXPECT_EQ(device_.recv(10s), bytes("reply"));
  EXPECT_FALSE(intruder.pending());
  EXPECT_EQ(events_.count("dropped " + from), 2u);
  const relayCounts counted = client->carried();
  EXPECT_EQ(counted.toServer, intruderFirst ? 1u : 2u);
  EXPECT_EQ(counted.toDevice, 1u);
  EXPECT_EQ(counted.foreign, 2u);
  EXPECT_FALSE(client->Close());
}

TEST_F(BridgeClient, ASenderBeforeTheDeviceIsNotServed) {
  onlyTheDevice(true);
}

TEST_F(BridgeClient, ASenderAfterTheDeviceIsNotServed) {
  onlyTheDevice(false);
}

TEST_F(BridgeClient, LoopsEndSilentlyWhenTheServerGoes) {
  auto client = connected();
  ASSERT_TRUE(client);
  bridgetest::udpPeer& device = device_;
  device.sendTo(client->LocalAddr(), bytes("one"));
  EXPECT_EQ(bridge_.readFrame(10s), bytes("one"));
  // The node's connections end both ways, as when its process dies.
  node_.reset();
  EXPECT_TRUE(events_.waitFor("ended stream", 10s));
  // The local loop finds out at its next write.
  for (int i = 0; i < 200 && !events_.waitFor("ended local", 50ms); ++i)
    device.sendTo(client->LocalAddr(), bytes("more"));
  EXPECT_TRUE(events_.waitFor("ended local", 0ms));
  EXPECT_FALSE(client->Close());
}

TEST_F(BridgeClient, RefusedBridgePortBehindAWorkingServerShowsAsAClosedStream) {
  uint16_t closedPort = 0;
  {
    bridgetest::bridgeEnd gone;
    closedPort = gone.port();
  }
  // The server's VLESS answer comes with its first data, so the refusal is
  // not seen while dialling.
  auto c = realityBridgeClient::NewClient(settings(node_->port(), closedPort), observed());
  ASSERT_TRUE(c.ok()) << c.error().message();
  startFor(**c, device_);
  EXPECT_TRUE(events_.waitFor("ended stream", 10s));
  EXPECT_EQ(node_->outcomes(1),
            std::vector<std::string>{"127.0.0.1:" + std::to_string(closedPort)});
  EXPECT_FALSE((*c)->Close());
}

TEST_F(BridgeClient, FailuresLeaveNothingRunning) {
  uint16_t refusing = 0;
  {
    bridgetest::bridgeEnd gone;
    refusing = gone.port();
  }
  struct row {
    std::string server;
    std::string error;
    std::chrono::milliseconds atLeast;
  };
  const std::vector<row> rows = {
      {"127.0.0.1", "reality: invalid server address \"127.0.0.1\": ", 0ms},
      {"127.0.0.1:https", "reality: invalid server port \"https\": ", 0ms},
      // 20 attempts, 100 ms apart.
      {"127.0.0.1:" + std::to_string(refusing), "reality: dialing tunnel: ", 1900ms},
  };
  // The one timer thread that serves every deadline of the process stays.
  auto [timed, cancel] = base::withTimeout(base::background(), 1h);
  cancel();
  for (const row& r : rows) {
    SCOPED_TRACE(r.server);
    const auto listening = listeningSockets();
    const int threads = threadCount();
    realityBridgeSettings s = settings(0, bridge_.port());
    s.server = r.server;
    auto start = std::chrono::steady_clock::now();
    auto c = realityBridgeClient::NewClient(s, observed());
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().message().rfind(r.error, 0), 0u) << c.error().message();
    EXPECT_GE(took, r.atLeast);
    EXPECT_EQ(listeningSockets(), listening) << "the engine's SOCKS listener is gone";
    EXPECT_EQ(threadCount(), threads) << "the engine's threads are gone";
  }
}

}  // namespace
