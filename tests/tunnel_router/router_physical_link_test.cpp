// While the router's adapter holds the IPv4 default route, what the router
// sends directly leaves by the physical adapter with its address and never
// comes back into the router's adapter as new traffic.
#include <set>

#include "tests/proxy_tun/host_peers.h"
#include "tests/tunnel_router/router_awg_host.h"

namespace routertest {
namespace {

using namespace tessaline;
using namespace std::chrono_literals;

using RouterPhysicalLink = routerAWGHostTest;

// The source ports of the "Flags [S]" lines to host.port of a tcpdump
// capture: one per connection, whatever the retransmissions.
std::set<std::string> synSources(const std::vector<std::string>& lines, const std::string& from,
                                 const std::string& to) {
  std::set<std::string> ports;
  for (const std::string& l : lines) {
    auto at = l.find("IP " + from + ".");
    if (at == std::string::npos || l.find(" > " + to + ":") == std::string::npos ||
        l.find("Flags [S]") == std::string::npos)
      continue;
    at += 4 + from.size();
    ports.insert(l.substr(at, l.find(' ', at) - at));
  }
  return ports;
}

TEST_F(RouterPhysicalLink, DirectTrafficLeavesOnThePhysicalLinkAndNeverReentersTheAdapter) {
  scopedTunnelTeardownLimits slack({.closeTimeout = 30s, .releaseTimeout = 30s});
  auto h = bringUpApplicationAWGCore(run_, nullptr, {"only_domains", {}, {"site.test"}, {}},
                                     candidate());
  ASSERT_TRUE(h.ok()) << h.error().message();
  std::string tunLink = kernelLinkOf((*h)->luid.value());
  ASSERT_FALSE(tunLink.empty());
  auto routes = tb::runCommand(
      {"ip", "-n", topo_->clientNamespace(), "-4", "route", "show", "default", "dev", tunLink});
  ASSERT_TRUE(routes.ok()) << routes.error().message();
  ASSERT_NE(routes->find("default"), std::string::npos) << "the router holds no default route";

  const std::string host = tb::Topology::internetHostAddress();
  const std::string& ours = physical().address4;
  auto wire = tuntest::Capture::start(
      topo_->clientNamespace(), physical().kernelName,
      "(tcp and dst host " + host + " and dst port 7007) or (udp and dst port 9)");
  ASSERT_TRUE(wire);
  auto tun = tuntest::Capture::start(topo_->clientNamespace(), tunLink,
                                     "src host " + ours + " or (udp and dst port 9)");
  ASSERT_TRUE(tun);

  // Who-am-i speaks first, so no name comes within the sniffing wait.
  EXPECT_EQ(seenFrom(tuntest::tcpLine(host, 7007)), ours);
  // A datagram of the host after it, also direct: once it shows on both
  // links, whatever the flow made before it has shown there too.
  tuntest::sendUdp(host, 9, "marker");
  ASSERT_TRUE(tun->waitFor(host + ".9:", 10s));
  ASSERT_TRUE(wire->waitFor(ours + ".", 10s));
  ASSERT_TRUE(wire->waitFor(host + ".9:", 10s));

  EXPECT_EQ(synSources(wire->lines(), ours, host + ".7007").size(), 1u)
      << "the router's connection was dialled again:\n"
      << ::testing::PrintToString(wire->lines());
  for (const std::string& l : tun->lines())
    EXPECT_EQ(l.find("IP " + ours + "."), std::string::npos) << "came back in: " << l;

  auto down = tearDown(*h);
  EXPECT_FALSE(down) << down.message();
}

}  // namespace
}  // namespace routertest
