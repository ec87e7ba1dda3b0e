// The application cores over the user-space stack on the simulated host: the
// router's host fixture, the testbed's REALITY node in front of its WireGuard
// node in the ISP namespace or an AmneziaWG node alone, and the VPN's DNS
// server behind the node.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/wg/crypto.h"
#include "testbed/topology/dns_server.h"
#include "tests/proxy_reality/node_peers.h"
#include "tests/tunnel_native/awg_node.h"
#include "tests/tunnel_router/router_host.h"
#include "vpn/client/cmd/tessaline/common/worker_config.h"

namespace realityapps {

namespace tb = tessaline::testbed;

// Keeps client configurations and the nodes they connect to in agreement. SetUp makes one client
// key pair; the start methods register its public half as the peer, and the candidate methods put
// the private half in the configuration. A test runs a start method first and then asks for the
// matching candidate, because the server keys come from what the start stored. Port, user and
// short ID are taken from the same constants on both sides.
inline constexpr char kUser[] = "b831381d-6324-4d53-ad4f-8cda48b30811";
inline constexpr char kShortID[] = "0123abcd";
inline constexpr char kServerName[] = "reality.test";
inline constexpr char kVPNDNS[] = "10.66.0.1";
inline constexpr char kVPNSource[] = "10.66.0.2";
inline constexpr uint16_t kNodePort = 8443;
inline constexpr uint16_t kBridgePort = 7443;
inline constexpr uint16_t kAWGPort = 51820;

class realityAppsHostTest : public routertest::routerHostTest {
 protected:
  void SetUp() override {
    routertest::routerHostTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so the flags are
    // checked here.
    if (IsSkipped() || HasFatalFailure()) return;
    ours_ = wg::generatePrivateKey();
  }
  void TearDown() override {
    // The front node goes before the WireGuard node it forwards to, and all three before the base
    // TearDown, since they were started in a namespace of its topology. Resetting a null pointer
    // does nothing, so a skipped or partial start is handled too.
    realityNode_.reset();
    vpnDNS_.reset();
    awgNode_.reset();
    routertest::routerHostTest::TearDown();
  }

  static std::string serverAddress() { return nodeAddress() + ":" + std::to_string(kNodePort); }

  // The WireGuard node, the VPN's DNS server and the REALITY node in front.
  void startNodes() {
    tunneltest::awgNodeOptions a;
    a.netns = topo_->ispNamespace();
    a.peerPublic = wg::publicKey(ours_);
    auto awg = tunneltest::awgNode::start(a);
    // ASSERT leaves only this function, so a test that must not go on has to check HasFatalFailure
    // after the call.
    ASSERT_TRUE(awg.ok()) << awg.error().message();
    awgNode_ = std::move(*awg);
    auto dns = tb::DnsServer::start(topo_->ispNamespace(), kVPNDNS);
    ASSERT_TRUE(dns.ok()) << dns.error().message();
    vpnDNS_ = std::move(*dns);
    realitytest::bridgedNodeOptions o;
    o.netns = topo_->ispNamespace();
    o.listen = serverAddress();
    o.keyFile = (dir_ / "node.key").string();
    o.shortId = kShortID;
    o.serverName = kServerName;
    o.user = kUser;
    o.bridgePort = kBridgePort;
    // A literal that does not follow kAWGPort: a change of the WireGuard node's port has to be
    // made here as well.
    o.wireguard = "127.0.0.1:51820";
    auto n = realitytest::startBridgedNode(o);
    ASSERT_TRUE(n.ok()) << n.error().message();
    publicKey_ = n->publicKey;
    realityNode_ = std::move(n->process);
  }

  // The AmneziaWG node alone (no REALITY node in front) and the VPN's DNS.
  void startAWGNode() {
    tunneltest::awgNodeOptions a;
    a.netns = topo_->ispNamespace();
    a.peerPublic = wg::publicKey(ours_);
    a.listenPort = kAWGPort;
    a.extra = tunneltest::kNodeObfuscation;
    auto awg = tunneltest::awgNode::start(a);
    ASSERT_TRUE(awg.ok()) << awg.error().message();
    awgNode_ = std::move(*awg);
    auto dns = tb::DnsServer::start(topo_->ispNamespace(), kVPNDNS);
    ASSERT_TRUE(dns.ok()) << dns.error().message();
    vpnDNS_ = std::move(*dns);
  }

  tessaline::workerConfig awgCandidate() const {
    tessaline::workerConfig c;
    c.ServerName = "Node";
    c.Transport = "amneziawg";
    c.WGPrivateKey = wg::toBase64(ours_);
    // With no node running, a freshly generated key fills the field, so the configuration is still
    // well formed but names a key that no node holds.
    c.AmneziaWGServerPublicKey =
        wg::toBase64(awgNode_ ? awgNode_->publicKey() : wg::publicKey(wg::generatePrivateKey()));
    c.AmneziaWGEndpoint = nodeAddress() + ":" + std::to_string(kAWGPort);
    c.AmneziaWGAddress = std::string(kVPNSource) + "/24";
    c.AmneziaWGMTU = 1420;
    c.AllowedIPs = "0.0.0.0/0";
    c.DNS = kVPNDNS;
    c.DNSRoutingLogPath = journal_;
    tunneltest::setNodeObfuscation(c.AmneziaWG);
    return c;
  }

  tessaline::workerConfig candidate() const {
    tessaline::workerConfig c;
    c.ServerName = "Node";
    c.Transport = "reality_direct";
    c.RealityEndpoint = serverAddress();
    c.RealityUUID = kUser;
    c.RealityPublicKey = publicKey_;
    c.RealityShortID = kShortID;
    c.RealityServerName = kServerName;
    c.RealityBridgePort = kBridgePort;
    c.WGPrivateKey = wg::toBase64(ours_);
    c.WGServerPublicKey =
        wg::toBase64(awgNode_ ? awgNode_->publicKey() : wg::publicKey(wg::generatePrivateKey()));
    c.WGAddress = std::string(kVPNSource) + "/24";
    c.AllowedIPs = "0.0.0.0/0";
    c.MTU = 1420;
    c.DNS = kVPNDNS;
    c.DNSRoutingLogPath = journal_;
    return c;
  }

  wg::Key ours_{};
  // candidate() uses this value until startNodes() replaces it with the key of the node it
  // started.
  std::string publicKey_ = "Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw";
  std::unique_ptr<tunneltest::awgNode> awgNode_;
  std::unique_ptr<tb::DnsServer> vpnDNS_;
  std::unique_ptr<realitytest::nodeProcess> realityNode_;
};

}  // namespace realityapps
