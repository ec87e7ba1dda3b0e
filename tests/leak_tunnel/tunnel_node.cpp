#include "tests/leak_tunnel/tunnel_node.h"

#include "base/format.h"

namespace leaktunnel {

namespace tb = tessaline::testbed;

base::Result<std::unique_ptr<tunnelNode>> tunnelNode::start(const tb::Topology& topo,
                                                            const wg::Key& clientPublic) {
  std::unique_ptr<tunnelNode> n(new tunnelNode());
  tunneltest::awgNodeOptions o;
  o.netns = topo.ispNamespace();
  o.address = n->settings_.tunnelAddress + "/24";
  o.listenPort = n->settings_.listenPort;
  o.peerPublic = clientPublic;
  o.peerAllowed = n->settings_.clientAddress + "/32";
  o.extra = kNodeObfuscation;
  auto node = tunneltest::awgNode::start(o);
  if (!node) return base::wrap("tunnel node", node.error());
  n->node_ = std::move(*node);
  // The node's bind answers from whatever source the route picks; a peer
  // that hears the ISP's link address roams to it. Replies to the client's
  // link leave from the address the node is reached at, as a server's
  // sticky socket would send them.
  for (const auto& a : topo.adapters()) {
    auto link = base::ipPrefix::parse(base::sprintf("%s/%d", a.address4, a.prefix4));
    if (!link) return base::errorf("adapter address %s", a.address4);
    auto r = tb::runCommand({"ip", "-n", topo.ispNamespace(), "route", "replace",
                             link->masked().String(), "dev", a.ispPeer, "proto", "kernel", "scope",
                             "link", "src", n->settings_.listenAddress});
    if (!r) return base::wrap("reply source of the node", r.error());
  }
  auto dns = tb::DnsServer::start(topo.ispNamespace(), n->settings_.tunnelAddress);
  if (!dns) return base::wrap("DNS server on the tunnel address", dns.error());
  n->dns_ = std::move(*dns);
  n->dns_->setRecord("internet.test", tb::Topology::internetHostAddress());
  return n;
}

tunnelNode::~tunnelNode() {
  dns_.reset();
  node_.reset();
}

std::string tunnelNode::endpoint() const {
  return base::sprintf("%s:%d", settings_.listenAddress, static_cast<int>(settings_.listenPort));
}

}  // namespace leaktunnel
