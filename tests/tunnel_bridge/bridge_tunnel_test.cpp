// The REALITY bridge tunnel over Wintun on the simulated host: the device
// through the bridge and our VLESS node (a stand-in REALITY layer passes the
// stream through) to the testbed's WireGuard node, with traffic, counters,
// the node's death and the tunnel's health by handshake age, a local sender
// that tries to take the bridge; and the failures that must undo what was
// made.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

#include "client/wintun/embedded_wintun.h"
#include "platform/proxy/reality/reality_auth.h"
#include "platform/proxy/reality/reality_layer.h"
#include "platform/proxy/tls13/crypto.h"
#include "platform/proxy/vless/outbound.h"
#include "testbed/snapshot/snapshot.h"
#include "testbed/whoami/whoami_reply.h"
#include "tests/netconfig/netns_env.h"
#include "tests/proxy_reality/node_peers.h"
#include "tests/tunnel_bridge/bridge_peers.h"
#include "tests/tunnel_native/awg_node.h"
#include "tests/tunnel_native/host_lines.h"
#include "tests/tunnel_native/whoami_check.h"
#include "vpn/client/cmd/tessaline/tunnel/bridge/reality_bridge_tunnel_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/bringup_dispatch_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/peer_stats_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/tunnel_health_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/tunnel_teardown_windows.h"

namespace {

using namespace std::chrono_literals;
using namespace tessaline;
using tessaline::testbed::Topology;
namespace snap = tessaline::testbed::snapshot;
namespace px = tessaline::proxy;
namespace vl = tessaline::proxy::vless;

// Given both to the node as its user and to the client in candidate(); the two must agree for the
// node to accept the stream.
const char* kTunnelUser = "b831381d-6324-4d53-ad4f-8cda48b30811";
const char* kTunnelPublicKey = "Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw";
constexpr uint16_t kNodePort = 8443;
constexpr uint16_t kBridgePort = 7443;

// Keeps the steps in the order they ran, so a test can compare the whole sequence. get returns a
// copy, which can be compared after the lock is released.
struct callRecord {
  std::mutex mu;
  std::vector<std::string> calls;
  void add(const std::string& c) {
    std::lock_guard lock(mu);
    calls.push_back(c);
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mu);
    return calls;
  }
};

// A bridge that relays nothing, for failures after the client is made.
struct fakeBridge final : realityBridge {
  // The record is held by a plain pointer and must outlive the bridge, whose Close still writes to
  // it.
  explicit fakeBridge(callRecord* r) : rec(r) {}
  void Start(const px::Endpoint&) override { rec->add("bridge.start"); }
  std::string LocalAddr() const override { return "127.0.0.1:9"; }
  base::Error Close() override {
    rec->add("bridge.close");
    return {};
  }
  relayCounts carried() const override { return {}; }
  callRecord* rec;
};

// Each test starts the nodes it needs in the ISP namespace, takes a snapshot of the host, brings
// the tunnel up from candidate() with some steps replaced, and compares the host afterwards. The
// start helpers fill the members that candidate() reads, so they must run before it. Failures that
// come before any dialing are tested without nodes.
class BridgeTunnel : public nctest::netnsTest {
 protected:
  void SetUp() override {
    nctest::netnsTest::SetUp();
    // A skip or a fatal failure in the base set-up only returns from that function, so it has to
    // be looked for here before the topology is used.
    if (IsSkipped() || HasFatalFailure()) return;
    // A base::Error is true when it holds an error, so ASSERT_FALSE here demands success.
    ASSERT_FALSE(wintun::configureEmbeddedWintun());
    vl::registerOutbound();
    // Hands the TCP stream back untouched, for the node that speaks plain VLESS. The setting lies
    // outside the fixture, so TearDown takes it away again; startRealityNode puts the real layer
    // in its place.
    vl::setRealityLayer([](std::unique_ptr<px::Stream> tcp, const vl::RealitySettings&,
                           const base::ContextPtr&) { return base::Result(std::move(tcp)); });
    run_ = (dir_ / "run").string();
    std::filesystem::create_directories(run_);
    ours_ = wg::generatePrivateKey();
  }
  void TearDown() override {
    // The nodes run in the topology's namespaces, so they go before the base fixture is torn down;
    // left to the destructor, they would outlive that step.
    realityNode_.reset();
    bridgeNode_.reset();
    awgNode_.reset();
    vl::setRealityLayer(nullptr);
    nctest::netnsTest::TearDown();
  }

  // Needs the key pair made in SetUp, since the node is told our public key as its peer. An ASSERT
  // leaves only this helper, so callers check HasFatalFailure before they go on.
  void startWireGuardNode() {
    tunneltest::awgNodeOptions a;
    a.netns = topo_->ispNamespace();
    a.peerPublic = wg::publicKey(ours_);
    auto awg = tunneltest::awgNode::start(a);
    ASSERT_TRUE(awg.ok()) << awg.error().message();
    awgNode_ = std::move(*awg);
  }

  // The testbed's REALITY node with our REALITY layer in the engine.
  void startRealityNode(const std::vector<std::string>& extra = {}) {
    startWireGuardNode();
    if (HasFatalFailure()) return;
    serverName_ = "reality.test";
    realitytest::bridgedNodeOptions o;
    o.netns = topo_->ispNamespace();
    o.listen = serverAddress();
    o.keyFile = (dir_ / "node.key").string();
    o.shortId = "0123abcd";
    o.serverName = serverName_;
    o.user = kTunnelUser;
    o.bridgePort = kBridgePort;
    o.wireguard = "127.0.0.1:51820";
    o.extra = extra;
    auto n = realitytest::startBridgedNode(o);
    ASSERT_TRUE(n.ok()) << n.error().message();
    // The client must use the key this node reports, so candidate() gives a matching configuration
    // only after this point.
    publicKey_ = n->publicKey;
    realityNode_ = std::move(n->process);
    tessaline::proxy::reality::registerRealityLayer();
  }

  // The start helpers set one node or the other, and this ends whichever there is. The WireGuard
  // node behind it stays up, so what breaks is the path to it and not the peer itself.
  void killNode() {
    if (bridgeNode_) bridgeNode_->kill();
    if (realityNode_) realityNode_->signal(SIGKILL);
  }

  void startNodes(bool refuseBridge = false) {
    startWireGuardNode();
    if (HasFatalFailure()) return;
    bridgetest::bridgeNodeOptions b;
    b.netns = topo_->ispNamespace();
    b.listen = serverAddress();
    b.uuid = kTunnelUser;
    b.bridgePort = kBridgePort;
    b.wireguard = "127.0.0.1:51820";
    b.refuseBridge = refuseBridge;
    auto node = bridgetest::bridgeNode::start(b);
    ASSERT_TRUE(node.ok()) << node.error().message();
    bridgeNode_ = std::move(*node);
  }

  static std::string serverAddress() {
    return Topology::vpnNodeAddresses()[0] + ":" + std::to_string(kNodePort);
  }

  workerConfig candidate() const {
    workerConfig c;
    c.ServerName = "Node";
    c.Transport = "reality_direct";
    c.RealityEndpoint = serverAddress();
    c.RealityUUID = kTunnelUser;
    c.RealityPublicKey = publicKey_;
    c.RealityShortID = "0123abcd";
    c.RealityServerName = serverName_;
    c.RealityBridgePort = kBridgePort;
    c.WGPrivateKey = wg::toBase64(ours_);
    // Failure tests run without a WireGuard node but still need a well-formed key here, so our own
    // public key fills the field.
    c.WGServerPublicKey =
        awgNode_ ? wg::toBase64(awgNode_->publicKey()) : wg::toBase64(wg::publicKey(ours_));
    c.WGAddress = "10.66.0.2/24";
    c.AllowedIPs = "0.0.0.0/0";
    c.DNS = Topology::dnsServerAddress();
    c.KillSwitch = true;
    return c;
  }

  // Uses EXPECT because an ASSERT can't leave a function that returns a value. When the snapshot
  // fails, the test is already marked as failed and gets empty lines.
  snap::Lines hostNow() {
    auto lines = snap::take({topo_->clientNamespace(), topo_->hostDir(), run_});
    EXPECT_TRUE(lines.ok()) << lines.error().message();
    return lines.ok() ? tunneltest::withoutRemovedInterfaceKeys(*lines) : snap::Lines{};
  }

  // The real steps, the host route's removal recorded and the client's
  // loops observed.
  realityBridgeTunnelOps recordedOps() {
    // The replaced steps hold plain pointers to the fixture's record and event log, so neither the
    // ops nor a client made through them may outlive the test.
    realityBridgeTunnelOps ops = defaultRealityBridgeTunnelOps();
    auto* rec = &record_;
    // The default step is copied out before its slot is overwritten, so the wrapper can still call
    // the real removal.
    auto remove = ops.native.removeRouteAround;
    ops.native.removeRouteAround = [rec, remove](const base::ipAddress& s, const defaultRoute& r) {
      rec->add("route.remove");
      return remove(s, r);
    };
    auto* events = &events_;
    ops.newClient = [rec,
                     events](const realityBridgeSettings& s) -> base::Result<realityBridgePtr> {
      // Recorded before the client is made, so an attempt that fails is seen as well. A record
      // without this entry proves that no client was tried.
      rec->add("bridge.new " + s.interfaceAlias);
      realityBridgeOptions o;
      o.loopEnded = [events](std::string_view loop, const base::Error&) {
        events->add("ended " + std::string(loop));
      };
      auto c = realityBridgeClient::NewClient(s, o);
      if (!c.ok()) return c.error();
      return realityBridgePtr(*c);
    };
    return ops;
  }

  void carryThenAge();

  // Goes in through the dispatch with its default steps and swaps only the REALITY bring-up, so a
  // test's ops reach that function while the transition guard around it stays real.
  bringUpResult bringUp(const realityBridgeTunnelOps& reality) {
    bringUpDispatchOps ops = defaultBringUpDispatchOps();
    ops.realityBridgeTunnel = [reality](const std::string& runFolder, const std::string& mode,
                                        const std::vector<base::ipPrefix>& bypass,
                                        const workerConfig& c) {
      return bringUpRealityBridgeTunnel(runFolder, mode, bypass, c, reality);
    };
    return bringUpTunnelWithTransitionGuard(run_, nullptr, candidate(), ops);
  }

  std::string run_;
  wg::Key ours_{};
  std::unique_ptr<tunneltest::awgNode> awgNode_;
  std::unique_ptr<bridgetest::bridgeNode> bridgeNode_;
  std::unique_ptr<realitytest::nodeProcess> realityNode_;
  std::string publicKey_ = kTunnelPublicKey;
  std::string serverName_ = "www.example.com";
  callRecord record_;
  bridgetest::eventLog events_;
};

// Up through the node that runs, ping and TCP through, counters; the node
// dies: the loops end, the handshake only ages; torn down to the host found.
void BridgeTunnel::carryThenAge() {
  // Taken once the nodes are up and before the tunnel is, so the comparison at the end shows only
  // what the tunnel left behind.
  const snap::Lines before = hostNow();
  auto up = bringUp(recordedOps());
  ASSERT_TRUE(up.ok()) << up.error().message();
  tunnelHandlePtr h = *up;
  EXPECT_TRUE(h->bridge.relay);
  EXPECT_TRUE(h->serverRouteOwned);
  EXPECT_EQ(h->serverIP.String(), Topology::vpnNodeAddresses()[0]);
  EXPECT_TRUE(h->killSwitchOn);
  EXPECT_TRUE(h->dnsBarrier);
  EXPECT_TRUE(h->nativeLeakMonitor);
  EXPECT_EQ(h->nativeProtocol, "Reality");
  EXPECT_FALSE(h->native.probeRouted) << "health goes by handshake age";
  EXPECT_EQ(h->lastHealthCheck, std::chrono::system_clock::time_point{});
  // The engine binds its connection to the physical adapter.
  EXPECT_EQ(record_.get(), std::vector<std::string>{"bridge.new " + physical().alias});

  // Traffic has to cross before the counters and the handshake time are read below, or both could
  // still be zero.
  EXPECT_TRUE(bridgetest::pingOnce(Topology::internetHostAddress(), 10s));
  ASSERT_TRUE(tunneltest::whoamiTcpSees("10.66.0.2", 10s));

  tunnelDiagnosticTelemetry t = stats(*h);
  ASSERT_TRUE(t.valid);
  EXPECT_GT(t.receivedBytes, 0);
  EXPECT_GT(t.sentBytes, 0);
  ASSERT_NE(t.lastHandshake, std::chrono::system_clock::time_point{});

  tunnelHealthOps health = defaultTunnelHealthOps();
  // Moves the clock instead of waiting: each call sets now to the last handshake plus the given
  // time. Fresh at 60 s and stale at 181 s places the age limit somewhere between the two.
  auto at = [&](std::chrono::seconds after) {
    health.now = [when = t.lastHandshake + after] { return when; };
    return staleWith(*h, t.lastHandshake, health);
  };
  EXPECT_FALSE(at(60s));

  killNode();
  EXPECT_TRUE(events_.waitFor("ended stream", 10s));
  // Traffic still goes into the device; nothing comes back, no handshake.
  (void)tunneltest::askWhoamiTcp(Topology::internetHostAddress(),
                                 tessaline::testbed::kWhoamiTcpPort, 1s);
  // An unchanged handshake time shows that the stale verdict on the next line comes from age
  // alone.
  EXPECT_EQ(peerStats(h->native.dev.get()).lastHandshake, t.lastHandshake);
  EXPECT_TRUE(at(181s));

  base::Error down = tearDown(h);
  ASSERT_FALSE(down) << down.message();
  snap::Diff d = snap::diff(before, hostNow());
  EXPECT_TRUE(d.empty()) << d.text();
}

TEST_F(BridgeTunnel, CarriesPingAndTcpThroughTheBridgeAndAgesOnceTheNodeDies) {
  startNodes();
  if (!HasFatalFailure()) carryThenAge();
}

TEST_F(BridgeTunnel, CarriesTrafficThroughTheRealityNode) {
  startRealityNode();
  if (!HasFatalFailure()) carryThenAge();
  EXPECT_TRUE(realityNode_->waitFor("authenticated"));
  EXPECT_TRUE(realityNode_->waitFor("target 127.0.0.1:" + std::to_string(kBridgePort)));
}

TEST_F(BridgeTunnel, RefusedBridgePortBehindTheRealityNodeShowsAsAClosedStream) {
  startRealityNode({"--refuse-bridge"});
  ASSERT_FALSE(HasFatalFailure());
  realityBridgeOptions o;
  o.loopEnded = [this](std::string_view loop, const base::Error&) {
    events_.add("ended " + std::string(loop));
  };
  // The client is used directly, with a UDP socket as its device, so no adapter or route is made.
  // It must be created without an error even though the port is refused: the refusal shows only
  // later, as the end of the stream.
  auto c = realityBridgeClient::NewClient(realityBridgeSettingsOf(candidate(), ""), o);
  ASSERT_TRUE(c.ok()) << c.error().message();
  bridgetest::udpPeer device;
  (*c)->Start({base::ipAddress::v4(127, 0, 0, 1), device.port()});
  EXPECT_TRUE(events_.waitFor("ended stream", 10s));
  EXPECT_TRUE(realityNode_->waitFor("authenticated"));
  EXPECT_FALSE((*c)->Close());
}

// A local program that sends to the bridge's port as soon as it exists,
// before the device's first datagram, and again later: the tunnel still
// comes up ready and carries the device's traffic, the sender gets nothing
// back, and its datagrams are counted and logged once.
TEST_F(BridgeTunnel, LocalSenderBeforeTheDeviceCannotTakeTheBridge) {
  startNodes();
  ASSERT_FALSE(HasFatalFailure());
  const snap::Lines before = hostNow();
  // Shared because bringUp copies the ops, and the lambda with them, while each copy must send
  // from this one socket.
  auto intruder = std::make_shared<bridgetest::udpPeer>();
  realityBridgeTunnelOps ops = recordedOps();
  // Sends inside the step that makes the client, which is the earliest moment the port is known
  // and comes before bring-up has a device to start the relay for.
  ops.newClient = [made = ops.newClient, intruder](const realityBridgeSettings& s) {
    auto c = made(s);
    if (c.ok()) intruder->sendTo((*c)->LocalAddr(), bridgetest::bytes("first"));
    return c;
  };
  auto up = bringUp(ops);
  ASSERT_TRUE(up.ok()) << up.error().message();
  tunnelHandlePtr h = *up;
  ASSERT_TRUE(h->bridge.relay);

  intruder->sendTo(std::dynamic_pointer_cast<realityBridge>(h->bridge.relay)->LocalAddr(),
                   bridgetest::bytes("again"));
  // The device's datagrams go after the sender's, so once traffic has
  // crossed, the bridge has read and dropped both.
  ASSERT_TRUE(tunneltest::whoamiTcpSees("10.66.0.2", 10s));
  // The foreign datagrams must not count against the tunnel: it is ready although two of them
  // reached its port.
  EXPECT_FALSE(readinessError(*h)) << "the device's traffic crossed the bridge";

  EXPECT_FALSE(intruder->pending()) << "nothing of the server's went to the sender";
  const relayCounts c = h->bridge.relay->carried();
  // The two are "first", sent as the client was made, and "again", sent once the tunnel was up.
  EXPECT_EQ(c.foreign, 2u);
  EXPECT_GT(c.toServer, 0u);
  EXPECT_GT(c.toDevice, 0u);
  const std::string text = logText();
  size_t lines = 0;
  // Resumes one character past each match, so every occurrence is counted once. One line for two
  // dropped datagrams shows that the second was counted but not logged.
  for (size_t at = text.find("reason=foreign_sender"); at != std::string::npos;
       at = text.find("reason=foreign_sender", at + 1))
    ++lines;
  EXPECT_EQ(lines, 1u) << text;

  base::Error down = tearDown(h);
  ASSERT_FALSE(down) << down.message();
  snap::Diff d = snap::diff(before, hostNow());
  EXPECT_TRUE(d.empty()) << d.text();
}

TEST_F(BridgeTunnel, InterfaceWithoutANameFailsBeforeAnyEngineStarts) {
  const snap::Lines before = hostNow();
  realityBridgeTunnelOps ops = recordedOps();
  ops.physicalName = [](const defaultRoute& r) -> base::Result<std::string> {
    (void)r;
    return base::newError("физический интерфейс для внешнего соединения Reality не имеет имени");
  };
  auto up = bringUp(ops);
  ASSERT_FALSE(up.ok());
  EXPECT_EQ(up.error().message(),
            "физический интерфейс для внешнего соединения Reality не имеет имени");
  // This error would mean that undoing had failed too; its absence says the bring-up cleaned up
  // after itself.
  EXPECT_FALSE(base::is(up.error(), errTunnelCleanupIncomplete));
  // The host route is made before the name is looked up, so it has to be removed again. No
  // "bridge.new" stands in the record, so no client was attempted.
  EXPECT_EQ(record_.get(), std::vector<std::string>{"route.remove"});
  snap::Diff d = snap::diff(before, hostNow());
  EXPECT_TRUE(d.empty()) << d.text();
}

TEST_F(BridgeTunnel, AdapterThatCannotBeMadeClosesTheClientAndTheRoute) {
  const snap::Lines before = hostNow();
  realityBridgeTunnelOps ops = recordedOps();
  auto* rec = &record_;
  // With a fake client nothing is dialed, so the test needs no node and the bring-up gets as far
  // as the adapter.
  ops.newClient = [rec](const realityBridgeSettings&) -> base::Result<realityBridgePtr> {
    return realityBridgePtr(std::make_shared<fakeBridge>(rec));
  };
  ops.native.createTun =
      [](const wintunDeviceOptions&) -> base::Result<std::shared_ptr<wintunDevice>> {
    return base::newError("injected");
  };
  auto up = bringUp(ops);
  ASSERT_FALSE(up.ok());
  EXPECT_EQ(up.error().message(), "не удалось создать Reality VPN-адаптер: injected");
  // The relay starts only for a device that is up.
  EXPECT_EQ(record_.get(), (std::vector<std::string>{"bridge.close", "route.remove"}));
  snap::Diff d = snap::diff(before, hostNow());
  EXPECT_TRUE(d.empty()) << d.text();
}

TEST_F(BridgeTunnel, BlackholedServerFailsWithinTheDialBound) {
  startNodes();
  // DROP leaves the connection attempts without any answer. A rejected one would fail at once and
  // never reach the time limit under test.
  ASSERT_TRUE(tessaline::testbed::runCommand({"ip", "netns", "exec", topo_->ispNamespace(),
                                              "iptables", "-A", "INPUT", "-p", "tcp", "--dport",
                                              std::to_string(kNodePort), "-j", "DROP"})
                  .ok());
  realityBridgeSettings s = realityBridgeSettingsOf(candidate(), "");
  auto start = std::chrono::steady_clock::now();
  // The dial happens inside NewClient, so its failure is returned here and not through loopEnded.
  auto c = realityBridgeClient::NewClient(s);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message().rfind("reality: dialing tunnel: ", 0), 0u) << c.error().message();
  // Each attempt about 2 s, the whole dial about 10 s; unbounded attempts
  // would wait out the engine's own dial limit 20 times.
  EXPECT_GE(took, 9s);
  EXPECT_LT(took, 15s);
}

// Runs without namespaces: the steps up to the adapter are replaced, and createTun notes the name
// it was asked for and then fails, which ends the bring-up there.
TEST(BridgeTunnelNames, TwoTunnelsGetDifferentAdapterNames) {
  realityBridgeTunnelOps ops = defaultRealityBridgeTunnelOps();
  std::vector<std::string> names;
  ops.native.bestRoute = [](const base::ipAddress&) -> base::Result<defaultRoute> {
    return defaultRoute{};
  };
  ops.native.routeAround = [](const base::ipAddress&, const defaultRoute&) { return ownedRoute{}; };
  ops.physicalName = [](const defaultRoute&) -> base::Result<std::string> {
    return std::string("Ethernet");
  };
  callRecord rec;
  ops.newClient = [&rec](const realityBridgeSettings&) -> base::Result<realityBridgePtr> {
    return realityBridgePtr(std::make_shared<fakeBridge>(&rec));
  };
  ops.native.configureWintun = [] { return base::Error(); };
  ops.native.createTun =
      [&names](const wintunDeviceOptions& o) -> base::Result<std::shared_ptr<wintunDevice>> {
    names.push_back(o.name);
    return base::newError("stop here");
  };
  workerConfig c;
  c.RealityEndpoint = "203.0.113.10:443";
  for (int i = 0; i < 2; ++i) ASSERT_FALSE(bringUpRealityBridgeTunnel("run", "", {}, c, ops).ok());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_NE(names[0], names[1]);
  // Both names begin with the shared base, so the difference checked above lies in what follows
  // it.
  for (const auto& n : names) EXPECT_EQ(n.rfind(realityAdapterBase, 0), 0u) << n;
  // Each failed round closes its own client, and neither client was ever started.
  EXPECT_EQ(rec.get(), (std::vector<std::string>{"bridge.close", "bridge.close"}));
}

}  // namespace
