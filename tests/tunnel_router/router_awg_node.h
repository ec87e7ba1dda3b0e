// The AmneziaWG core's far side on the testbed, no guard: the node and a
// VPN DNS server in the ISP namespace, and the candidate that reaches them.
#pragma once

#include "platform/wg/crypto.h"
#include "testbed/topology/dns_server.h"
#include "tests/tunnel_native/awg_node.h"
#include "tests/tunnel_router/router_host.h"
#include "vpn/client/cmd/tessaline/common/worker_config.h"

namespace routertest {

// Extends the router host fixture with a tunnel node and a DNS server, both in the ISP namespace,
// and builds the worker config that reaches them. SetUp makes the client's private key first,
// because the node is started with its public half. candidate() reads that key and the running
// node's own key, so it needs a SetUp that got through.
inline constexpr char kVPNDNS[] = "10.66.0.1";
inline constexpr char kVPNSource[] = "10.66.0.2";

class routerAWGNodeTest : public routerHostTest {
 protected:
  void SetUp() override {
    routerHostTest::SetUp();
    // A skip or fatal failure in the base only returns from the base's SetUp, so without this
    // check the steps below would run on an unfinished host.
    if (IsSkipped() || HasFatalFailure()) return;
    ours_ = wg::generatePrivateKey();
    tunneltest::awgNodeOptions o;
    o.netns = topo_->ispNamespace();
    o.peerPublic = wg::publicKey(ours_);
    o.extra = tunneltest::kNodeObfuscation;
    auto node = tunneltest::awgNode::start(o);
    ASSERT_TRUE(node.ok()) << node.error().message();
    node_ = std::move(*node);
    auto vpnDNS = tb::DnsServer::start(topo_->ispNamespace(), kVPNDNS);
    ASSERT_TRUE(vpnDNS.ok()) << vpnDNS.error().message();
    vpnDNS_ = std::move(*vpnDNS);
  }
  void TearDown() override {
    vpnDNS_.reset();
    node_.reset();
    routerHostTest::TearDown();
  }

  tessaline::workerConfig candidate() const {
    tessaline::workerConfig c;
    c.ServerName = "Node";
    c.Transport = "amneziawg";
    c.WGPrivateKey = wg::toBase64(ours_);
    c.AmneziaWGServerPublicKey = wg::toBase64(node_->publicKey());
    c.AmneziaWGEndpoint = nodeAddress() + ":51820";
    c.AmneziaWGAddress = std::string(kVPNSource) + "/24";
    c.AmneziaWGMTU = 1420;
    c.AllowedIPs = "0.0.0.0/0";
    c.DNS = kVPNDNS;
    c.DNSRoutingLogPath = journal_;
    tunneltest::setNodeObfuscation(c.AmneziaWG);
    return c;
  }

  wg::Key ours_{};
  std::unique_ptr<tunneltest::awgNode> node_;
  std::unique_ptr<tb::DnsServer> vpnDNS_;
};

}  // namespace routertest
