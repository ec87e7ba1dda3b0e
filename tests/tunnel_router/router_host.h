// The router on the simulated host: a testbed client namespace (one wired
// adapter), the engine's Wintun opener, the journal installed beside a run
// folder, and the host's state compared before and after.
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "client/wintun/embedded_wintun.h"
#include "platform/win/netioapi.h"
#include "platform/win/winsock2.h"
#include "testbed/snapshot/snapshot.h"
#include "tests/netconfig/netns_env.h"
#include "vpn/client/cmd/tessaline/netconfig/best_route_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/approuter/application_router_lease_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/approuter/dns_routing_journal_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/approuter/engine_tun_windows.h"

namespace routertest {

namespace tb = tessaline::testbed;

class routerHostTest : public nctest::netnsTest {
 protected:
  void SetUp() override {
    nctest::netnsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "needs /dev/net/tun";
    win::WSADATA d{};
    ASSERT_EQ(win::WSAStartup(0x0202, &d), 0);
    winsock_ = true;
    ASSERT_FALSE(tessaline::wintun::configureEmbeddedWintun());
    tessaline::registerEngineTunOpener();
    run_ = (dir_ / "run").string();
    std::filesystem::create_directories(run_);
    journal_ = (dir_ / "dns-routing.log").string();
    tessaline::installDNSRoutingJournal(run_);
    auto route = tessaline::getBestRouteToIPv4(*base::ipAddress::parse(nodeAddress()));
    ASSERT_TRUE(route.ok()) << route.error().message();
    physicalRoute_ = *route;
  }
  void TearDown() override {
    if (winsock_) win::WSACleanup();
    nctest::netnsTest::TearDown();
  }

  static std::string nodeAddress() { return tb::Topology::vpnNodeAddresses()[0]; }

  tessaline::applicationRouterOptions options() const {
    tessaline::applicationRouterOptions o;
    o.physicalInterface = physical().alias;
    o.physicalDNS = {*base::ipAddress::parse(tb::Topology::dnsServerAddress())};
    o.mtu = 1420;
    o.vpnDNS = {"10.66.0.1"};
    o.dnsLogPath = journal_;
    o.protocol = "AmneziaWG";
    return o;
  }

  base::Result<tb::snapshot::Lines> hostNow() const {
    // The host drops a gone adapter's record at its next read, and the
    // snapshot reads the state files as they lie: read the host first.
    win::PMIB_IF_TABLE2 table = nullptr;
    if (win::GetIfTable2(&table) == 0) win::FreeMibTable(table);
    return tb::snapshot::take({topo_->clientNamespace(), topo_->hostDir(), run_});
  }
  // passOver: added lines a test expects and checks on its own.
  void expectHostIs(const tb::snapshot::Lines& before,
                    const std::function<bool(const std::string&)>& passOver = {}) const {
    auto after = hostNow();
    ASSERT_TRUE(after.ok()) << after.error().message();
    auto d = tb::snapshot::diff(before, *after);
    // The flush counter counts; and like Windows the host keeps the DNS
    // values of an adapter that is gone under its interface GUID.
    std::erase_if(d.added, [&](const std::string& l) {
      return l.starts_with("host dnsFlushes=") || l.starts_with("reg tcpip") ||
             (passOver && passOver(l));
    });
    std::erase_if(d.removed,
                  [](const std::string& l) { return l.starts_with("host dnsFlushes="); });
    EXPECT_TRUE(d.empty()) << d.text();
  }

  std::vector<std::string> journalLines() const {
    std::ifstream in(journal_);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

  std::string run_, journal_;
  tessaline::defaultRoute physicalRoute_;
  bool winsock_ = false;
};

}  // namespace routertest
