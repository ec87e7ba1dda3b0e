// The application router end to end in the client namespace: the AmneziaWG
// core over the testbed's node, no guard. Two small applications ("fetch.exe"
// and "other.exe") resolve through the router adapter's DNS server and ask
// who-am-i; each row checks the path, which DNS server was asked, and the
// journal's record of the query.
#include "base/format.h"
#include "tests/tunnel_router/router_awg_host.h"

namespace routertest {
namespace {

using namespace tessaline;
using namespace std::chrono_literals;
using nlohmann::json;

struct probe {
  const char* app;   // "fetch.exe" or "other.exe"
  const char* name;  // what it resolves
  bool fake;         // answered from the fake pool
  bool viaVPN;       // who-am-i saw the tunnel's address
  const char* dns;   // who was asked for the name: "isp", "vpn" or "" (nobody)
  const char* decision;
  const char* rule;
};

struct routerRow {
  const char* name;
  const char* mode;
  std::vector<std::string> domains, applications;
  std::vector<probe> probes;
};

class RouterEndToEnd : public routerAWGHostTest {
 protected:
  void runRow(const routerRow& row) {
    // The rows check the paths and the host, not the close bounds: a loaded
    // sanitizer run must not turn a slow close into a failed teardown.
    scopedTunnelTeardownLimits slack({.closeTimeout = 30s, .releaseTimeout = 30s});
    trafficPolicy policy{row.mode, {}, row.domains, row.applications};
    auto h = bringUpApplicationAWGCore(run_, nullptr, policy, candidate());
    ASSERT_TRUE(h.ok()) << h.error().message();
    for (const probe& p : row.probes) {
      SCOPED_TRACE(base::sprintf("%s %s", p.app, p.name));
      size_t journalBefore = journalFor(p.name, 0).size();
      size_t ispBefore = asked(topo_->dns(), p.name), vpnBefore = asked(*vpnDNS_, p.name);
      std::string out = runApp(p.app, p.name);
      auto ipAt = out.find("ip="), seenAt = out.find(" seen=");
      ASSERT_NE(seenAt, std::string::npos) << out;
      std::string ip = out.substr(ipAt + 3, seenAt - ipAt - 3);
      auto seen = tb::parseWhoamiReply(out.substr(seenAt + 6));
      ASSERT_TRUE(seen.ok()) << out;
      EXPECT_EQ(ip.starts_with("198.18.") || ip.starts_with("198.19."), p.fake) << out;
      if (!p.fake) {
        EXPECT_EQ(ip, tb::Topology::internetHostAddress());
      }
      EXPECT_EQ(seen->address.String(), p.viaVPN ? kVPNSource : physical().address4) << out;
      size_t ispAsked = asked(topo_->dns(), p.name) - ispBefore;
      size_t vpnAsked = asked(*vpnDNS_, p.name) - vpnBefore;
      EXPECT_EQ(ispAsked > 0, std::string(p.dns) == "isp") << ispAsked;
      EXPECT_EQ(vpnAsked > 0, std::string(p.dns) == "vpn") << vpnAsked;
      EXPECT_TRUE(askedOnlyThroughTunnel(*vpnDNS_, p.name));
      // The application's own query; a name the router resolves again for
      // its direct connection adds a record of that lookup.
      auto records = journalFor(p.name, journalBefore + 1);
      ASSERT_GT(records.size(), journalBefore);
      const json& r = records[journalBefore];
      EXPECT_EQ(r["resolver"], p.fake                        ? "fakedns"
                               : std::string(p.dns) == "vpn" ? kVPNDNS
                                                             : tb::Topology::dnsServerAddress())
          << r.dump();
      EXPECT_EQ(r["decision"], p.decision) << r.dump();
      EXPECT_EQ(r["rule"], p.rule) << r.dump();
      EXPECT_EQ(r["tunnel"], std::string(p.decision) == "vpn" ? "amneziawg" : "physical")
          << r.dump();
      EXPECT_EQ(r["mode"], std::string(row.mode) == "only_domains" ? "only" : "exclude");
    }
    auto down = tearDown(*h);
    EXPECT_FALSE(down) << down.message();
  }
};

TEST_F(RouterEndToEnd, RoutesByDomainProcessAndDNS) {
  const std::vector<routerRow> rows = {
      {"only: a domain",
       "only_domains",
       {"site.test"},
       {},
       {{"fetch.exe", "site.test", true, true, "vpn", "vpn", "selected_domain_fakedns"},
        {"fetch.exe", "other.test", false, false, "isp", "direct", "mode_default"}}},
      {"only: an application, VPN DNS for every name",
       "only_domains",
       {},
       {"fetch.exe"},
       {{"fetch.exe", "other.test", false, true, "vpn", "vpn", "mode_default"},
        {"other.exe", "more.test", false, false, "vpn", "vpn", "mode_default"}}},
      {"exclude: a domain",
       "exclude_domains",
       {"site.test"},
       {},
       {{"fetch.exe", "site.test", true, false, "isp", "direct", "selected_domain_fakedns"},
        {"fetch.exe", "other.test", false, true, "vpn", "vpn", "mode_default"}}},
      {"exclude: an application",
       "exclude_domains",
       {},
       {"other.exe"},
       {{"other.exe", "other.test", false, false, "vpn", "vpn", "mode_default"},
        {"fetch.exe", "more.test", false, true, "vpn", "vpn", "mode_default"}}},
  };
  auto before = hostNow();
  ASSERT_TRUE(before.ok()) << before.error().message();
  for (const routerRow& row : rows) {
    SCOPED_TRACE(row.name);
    runRow(row);
    if (HasFatalFailure()) return;
  }
  size_t sessions = 0;
  for (const std::string& l : journalLines())
    sessions += l.find(R"("event":"dns_route_session")") != std::string::npos;
  EXPECT_EQ(sessions, rows.size()) << "one session record per router";
  expectHostIs(*before);
}

// A core that fails after its router runs undoes everything, the router
// first; one whose server does not allow the whole IPv4 space changes nothing.
TEST_F(RouterEndToEnd, FailedCoreLeavesTheHostAsItWas) {
  auto before = hostNow();
  ASSERT_TRUE(before.ok()) << before.error().message();
  workerConfig partial = candidate();
  // Holds the text "0.0.0.0/0" but no IPv4 prefix of length 0.
  partial.AllowedIPs = "10.0.0.0/8, ::ffff:0.0.0.0/0";
  auto refused = bringUpApplicationAWGCore(run_, nullptr, {"exclude_domains", {}, {}, {}}, partial);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "сервер не разрешает полный IPv4-туннель, необходимый для маршрутизации программ");
  expectHostIs(*before);

  workerConfig cfg = candidate();
  cfg.KillSwitch = true;  // no lists and "exclude": the IPv4 kill switch follows the router
  applicationAWGCoreOps ops = defaultApplicationAWGCoreOps();
  bool routerRan = false;
  ops.killSwitch =
      [&](const std::string&, const defaultRoute&, interfaceLUID luid, const defaultRouteV6&, bool,
          const std::vector<interfaceDNS>&) -> base::Result<std::vector<defaultRoute>> {
    routerRan = luid != 0 && std::filesystem::exists(dir_ / "run" / "leakstate.json");
    return base::newError("injected kill switch failure");
  };
  auto failed =
      bringUpApplicationAWGCoreWith(run_, nullptr, {"exclude_domains", {}, {}, {}}, cfg, ops);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(routerRan) << "the router and its barriers were up when the step failed";
  EXPECT_EQ(failed.error().message(), "injected kill switch failure");
  EXPECT_FALSE(base::is(failed.error(), errTunnelCleanupIncomplete));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "run" / "leakstate.json"));
  expectHostIs(*before);
}

}  // namespace
}  // namespace routertest
