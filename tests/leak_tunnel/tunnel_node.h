// The far end of a native tunnel under test: the testbed's node forwarding
// in the ISP namespace, and a DNS server on its tunnel address, so that an
// answered lookup proves it went through the tunnel.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "platform/wg/crypto.h"
#include "testbed/topology/dns_server.h"
#include "testbed/topology/topology.h"
#include "tests/tunnel_native/awg_node.h"

namespace leaktunnel {

struct tunnelNodeSettings {
  std::string listenAddress = "203.0.113.10";
  uint16_t listenPort = 51820;
  std::string tunnelAddress = "10.64.0.1";  // /24 on the node's TUN
  std::string clientAddress = "10.64.0.2";  // the one peer's /32
};

class tunnelNode {
 public:
  // Returns once the node is up and the DNS server listens.
  static base::Result<std::unique_ptr<tunnelNode>> start(const tessaline::testbed::Topology& topo,
                                                         const wg::Key& clientPublic);
  ~tunnelNode();
  tunnelNode(const tunnelNode&) = delete;
  tunnelNode& operator=(const tunnelNode&) = delete;

  const tunnelNodeSettings& settings() const { return settings_; }
  std::string endpoint() const;
  std::string publicKeyBase64() const { return wg::toBase64(node_->publicKey()); }
  tessaline::testbed::DnsServer& dns() { return *dns_; }

 private:
  tunnelNode() = default;
  tunnelNodeSettings settings_;
  std::unique_ptr<tunneltest::awgNode> node_;
  std::unique_ptr<tessaline::testbed::DnsServer> dns_;
};

// The node's AmneziaWG values, as the client's configuration gives them too.
inline constexpr const char* kNodeObfuscation =
    "jc=3\njmin=10\njmax=40\ns1=15\ns2=25\nh1=1001\nh2=1002\nh3=1003\nh4=1004\n";

}  // namespace leaktunnel
