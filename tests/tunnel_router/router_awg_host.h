// The router behind the AmneziaWG core over the testbed's node, no guard:
// the node and a VPN DNS server in the ISP namespace (answers for the test
// names in both), the two small applications beside the run folder, and the
// journal's marker set.
#pragma once

#include <net/if.h>
#include <sys/stat.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/wg/crypto.h"
#include "platform/win/netioapi.h"
#include "testbed/topology/child_process.h"
#include "testbed/topology/dns_server.h"
#include "testbed/whoami/whoami_reply.h"
#include "tests/tunnel_native/awg_node.h"
#include "tests/tunnel_router/router_host.h"
#include "vpn/client/cmd/tessaline/tunnel/application_awg_core_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/tunnel_teardown_windows.h"

namespace routertest {

inline constexpr char kVPNDNS[] = "10.66.0.1";
inline constexpr char kVPNSource[] = "10.66.0.2";

class routerAWGHostTest : public routerHostTest {
 protected:
  void SetUp() override {
    routerHostTest::SetUp();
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
    for (const char* name : {"site.test", "other.test", "more.test"}) {
      topo_->dns().setRecord(name, tb::Topology::internetHostAddress());
      vpnDNS_->setRecord(name, tb::Topology::internetHostAddress());
    }
    for (const char* app : {"fetch.exe", "other.exe"}) {
      std::filesystem::copy_file(APP_CLIENT_PATH, dir_ / app);
      ::chmod((dir_ / app).c_str(), 0755);
    }
    std::ofstream((dir_ / "dns-routing.log.enabled").string()) << "";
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
    c.AmneziaWGAddress = "10.66.0.2/24";
    c.AmneziaWGMTU = 1420;
    c.AllowedIPs = "0.0.0.0/0";
    c.DNS = kVPNDNS;
    c.DNSRoutingLogPath = journal_;
    tunneltest::setNodeObfuscation(c.AmneziaWG);
    return c;
  }

  // "ip=<answer> seen=<who-am-i line>" of one run of the application.
  std::string runApp(const std::string& app, const std::string& name) const {
    tb::ChildSpec spec;
    spec.argv = {(dir_ / app).string(), tessaline::applicationRouterDNSServer, name, "7007"};
    spec.netns = topo_->clientNamespace();
    auto out = tb::captureCommand(spec);
    return out.ok() ? out->output : out.error().message();
  }

  static size_t asked(const tb::DnsServer& s, const std::string& name) {
    size_t n = 0;
    for (const auto& q : s.queryLog()) n += q.name == name && q.type == 1;
    return n;
  }
  static bool askedOnlyThroughTunnel(const tb::DnsServer& s, const std::string& name) {
    for (const auto& q : s.queryLog()) {
      if (q.name == name && q.source != kVPNSource) return false;
    }
    return true;
  }

  // The journal's query records of a name, waited for within a bound.
  std::vector<nlohmann::json> journalFor(const std::string& name, size_t atLeast) const {
    using namespace std::chrono_literals;
    std::vector<nlohmann::json> found;
    auto deadline = std::chrono::steady_clock::now() + 5s;
    do {
      found.clear();
      for (const std::string& l : journalLines()) {
        auto j = nlohmann::json::parse(l, nullptr, false);
        if (!j.is_discarded() && j.value("event", "") == "dns_route" &&
            j.value("qname", "") == name)
          found.push_back(j);
      }
      if (found.size() >= atLeast) break;
      std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return found;
  }

  // Who-am-i's view of a caller: the source address it saw.
  static std::string seenFrom(const std::string& line) {
    auto seen = tb::parseWhoamiReply(line);
    return seen.ok() ? seen->address.String() : "no answer: " + line;
  }

  // The kernel link behind an adapter of the host.
  static std::string kernelLinkOf(uint64_t luid) {
    win::NET_LUID l{};
    l.Value = luid;
    win::NET_IFINDEX index = 0;
    if (win::ConvertInterfaceLuidToIndex(&l, &index) != 0) return "";
    char name[IF_NAMESIZE] = {};
    return if_indextoname(index, name) ? name : "";
  }

  wg::Key ours_{};
  std::unique_ptr<tunneltest::awgNode> node_;
  std::unique_ptr<tb::DnsServer> vpnDNS_;
};

}  // namespace routertest
