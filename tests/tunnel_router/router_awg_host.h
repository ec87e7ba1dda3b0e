// The router behind the AmneziaWG core over the testbed's node, no guard:
// answers for the test names in the ISP's and the VPN's DNS servers, the two
// small applications beside the run folder, and the journal's marker set.
#pragma once

#include <net/if.h>
#include <sys/stat.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/wg/crypto.h"
#include "platform/win/netioapi.h"
#include "testbed/topology/build_tree.h"
#include "testbed/topology/child_process.h"
#include "testbed/topology/dns_server.h"
#include "testbed/whoami/whoami_reply.h"
#include "tests/tunnel_native/awg_node.h"
#include "tests/tunnel_router/router_awg_node.h"
#include "vpn/client/cmd/tessaline/tunnel/approuter/application_awg_core_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/tunnel_teardown_windows.h"

namespace routertest {

class routerAWGHostTest : public routerAWGNodeTest {
 protected:
  void SetUp() override {
    routerAWGNodeTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const char* name : {"site.test", "other.test", "more.test"}) {
      topo_->dns().setRecord(name, tb::Topology::internetHostAddress());
      vpnDNS_->setRecord(name, tb::Topology::internetHostAddress());
    }
    for (const char* app : {"fetch.exe", "other.exe"}) {
      std::filesystem::copy_file(tessaline::testbed::builtFile(APP_CLIENT_PATH), dir_ / app);
      ::chmod((dir_ / app).c_str(), 0755);
    }
    std::ofstream((dir_ / "dns-routing.log.enabled").string()) << "";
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
};

}  // namespace routertest
