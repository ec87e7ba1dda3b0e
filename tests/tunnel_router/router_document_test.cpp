// The application router's configuration: checks and defaults, and the
// engine document each traffic policy turns into.
#include <stdlib.h>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/proxy/loader.h"
#include "vpn/client/cmd/tessaline/tunnel/approuter/application_router_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/approuter/dns_routing_journal_windows.h"

namespace {

using namespace tessaline;
using nlohmann::json;

// Checks how a router configuration is normalised, which ones are refused, and what engine
// document the accepted ones become. Tests begin with this valid "only" configuration or a bare
// one, change a few fields and normalise it; the document is built from the normalised form, not
// from the raw fields. For the policy table, documentOf() also has the engine's loader take the
// text, and serversOf() and rulesOf() flatten the parsed JSON into short strings that keep the
// document's order.
applicationRouterConfig onlyDomains() {
  applicationRouterConfig c;
  c.ProxyPort = 1080;
  c.Mode = "only";
  // Spaces, letter case and the final dot are normalised away, so the first two entries become the
  // same name and the empty one drops out: the document holds a single "domain:site.test".
  c.Domains = {" Site.Test. ", "site.test", ""};
  c.PhysicalInterface = "Ethernet";
  // Both spellings end as one physical-dns server, since entries are trimmed before duplicates and
  // blanks are dropped.
  c.PhysicalDNS = {"192.168.1.1", " 192.168.1.1 ", ""};
  c.VPNDNS = {"10.8.0.1"};
  return c;
}

// Uses EXPECT because ASSERT returns without a value and cannot stand in a function that returns
// json. A configuration that is refused gives a null document and a recorded failure.
json documentOf(applicationRouterConfig c) {
  auto n = normalizeApplicationRouterConfig(std::move(c));
  EXPECT_TRUE(n.ok()) << n.error().message();
  if (!n.ok()) return {};
  auto doc = applicationRouterDocument(*n);
  EXPECT_TRUE(doc.ok()) << doc.error().message();
  // Whatever it builds, the engine must take.
  auto loaded = proxy::loadConfig(*doc);
  EXPECT_TRUE(loaded.ok()) << loaded.error().message() << "\n" << *doc;
  return json::parse(*doc);
}

TEST(RouterDocument, OnlyDomainsIsExactlyTheEnginesDocument) {
  auto n = normalizeApplicationRouterConfig(onlyDomains());
  ASSERT_TRUE(n.ok()) << n.error().message();
  auto doc = applicationRouterDocument(*n);
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(*doc,
            R"({"dns":{"disableFallbackIfMatch":true,"queryStrategy":"UseIPv4","servers":[)"
            R"({"address":"fakedns","domains":["domain:site.test"],"skipFallback":true},)"
            R"({"address":"192.168.1.1","tag":"physical-dns"}]},)"
            R"("fakedns":{"ipPool":"198.18.0.0/15","poolSize":65535},)"
            R"("inbounds":[{"protocol":"tun","settings":{"mtu":1360,"name":"KorvestaneApps"},)"
            R"("sniffing":{"destOverride":["http","tls","quic","fakedns"],"enabled":true,)"
            R"("routeOnly":false},"tag":"apps-in"}],)"
            R"("log":{"access":"none","dnsLog":false,"loglevel":"warning"},)"
            R"("outbounds":[{"protocol":"socks","settings":{"address":"127.0.0.1","port":1080},)"
            R"("tag":"vpn"},{"protocol":"freedom","settings":{"targetStrategy":"UseIPv4"},)"
            R"("streamSettings":{"sockopt":{"interface":"Ethernet"}},"tag":"direct"},)"
            R"({"protocol":"dns","settings":{},"tag":"dns-out"}],)"
            R"("routing":{"domainStrategy":"AsIs","rules":[)"
            R"({"inboundTag":["physical-dns"],"outboundTag":"direct","type":"field"},)"
            R"({"inboundTag":["apps-in"],"outboundTag":"dns-out","port":"53","type":"field"},)"
            R"({"domain":["domain:site.test"],"inboundTag":["apps-in"],"outboundTag":"vpn",)"
            R"("type":"field"},)"
            R"({"inboundTag":["apps-in"],"outboundTag":"direct","type":"field"}]}})");
}

// One row per policy: which DNS servers (address/tag/domains?) and which
// rules (condition -> outbound) the document holds, in order.
struct policyRow {
  const char* name;
  applicationRouterConfig config;
  std::vector<std::string> servers;
  std::vector<std::string> rules;
};

std::vector<std::string> serversOf(const json& doc) {
  std::vector<std::string> out;
  for (const json& s : doc["dns"]["servers"]) {
    // The tag's slash is written even when there is no tag, so the fakedns entry reads "fakedns//"
    // followed by its domains.
    std::string t = s["address"].get<std::string>() + "/" + s.value("tag", "");
    if (s.contains("domains")) t += "/" + s["domains"].dump();
    if (s.value("skipFallback", false)) t += "/skip";
    out.push_back(t);
  }
  return out;
}

std::vector<std::string> rulesOf(const json& doc) {
  std::vector<std::string> out;
  for (const json& r : doc["routing"]["rules"]) {
    std::string t = r["inboundTag"].dump();
    for (const char* k : {"port", "process", "domain"}) {
      // dump() keeps JSON quotes, so the port shows as port="53" and a port stored as a number
      // would not match. Conditions are printed in this fixed order, whatever their order in the
      // document.
      if (r.contains(k)) t += std::string(" ") + k + "=" + r[k].dump();
    }
    out.push_back(t + " -> " + r["outboundTag"].get<std::string>());
  }
  return out;
}

TEST(RouterDocument, EachPolicyGivesItsServersAndRules) {
  applicationRouterConfig onlyApp = onlyDomains();
  onlyApp.Applications = {"fetch.exe"};
  onlyApp.ForceVPNDNSDefault = true;
  applicationRouterConfig exclude;
  exclude.ProxyPort = 1080;
  exclude.Mode = "ONLY";  // not exactly "only"
  exclude.VPNDNS = {"10.8.0.1", "10.8.0.2", "10.8.0.1"};
  exclude.PhysicalDNS = {"192.168.1.1"};
  applicationRouterConfig excludeDomain = exclude;
  excludeDomain.Domains = {"Site.Test"};
  // Listed names go out directly here, and direct routing needs an interface to bind to; the plain
  // exclude row has no direct rule and leaves it empty.
  excludeDomain.PhysicalInterface = "Ethernet";
  applicationRouterConfig excludeApp = exclude;
  excludeApp.Applications = {"other.exe"};
  excludeApp.PhysicalInterface = "Ethernet";

  const std::string fake = R"(fakedns//["domain:site.test"]/skip)";
  const std::vector<policyRow> rows = {
      {"only, process-safe DNS",
       onlyApp,
       {fake, "10.8.0.1/vpn-dns"},
       {R"(["vpn-dns"] -> vpn)", R"(["apps-in"] port="53" -> dns-out)",
        R"(["apps-in"] process=["fetch.exe"] -> vpn)",
        R"(["apps-in"] domain=["domain:site.test"] -> vpn)", R"(["apps-in"] -> direct)"}},
      {"exclude without lists: VPN DNS alone",
       exclude,
       {"10.8.0.1/vpn-dns", "10.8.0.2/vpn-dns"},
       {R"(["vpn-dns"] -> vpn)", R"(["apps-in"] port="53" -> dns-out)", R"(["apps-in"] -> vpn)"}},
      {"exclude with a domain: physical DNS serves only it",
       excludeDomain,
       {fake, R"(192.168.1.1/physical-dns/["domain:site.test"]/skip)", "10.8.0.1/vpn-dns",
        "10.8.0.2/vpn-dns"},
       {R"(["physical-dns"] -> direct)", R"(["vpn-dns"] -> vpn)",
        R"(["apps-in"] port="53" -> dns-out)",
        R"(["apps-in"] domain=["domain:site.test"] -> direct)", R"(["apps-in"] -> vpn)"}},
      {"exclude with an application",
       excludeApp,
       {"10.8.0.1/vpn-dns", "10.8.0.2/vpn-dns"},
       {R"(["vpn-dns"] -> vpn)", R"(["apps-in"] port="53" -> dns-out)",
        R"(["apps-in"] process=["other.exe"] -> direct)", R"(["apps-in"] -> vpn)"}},
  };
  for (const policyRow& row : rows) {
    SCOPED_TRACE(row.name);
    json doc = documentOf(row.config);
    EXPECT_EQ(serversOf(doc), row.servers);
    EXPECT_EQ(rulesOf(doc), row.rules);
    // Index 1 is the "direct" outbound, after "vpn". Its streamSettings hold only the interface
    // binding, so they must be absent when no interface is named.
    EXPECT_EQ(doc["outbounds"][1].contains("streamSettings"),
              !row.config.PhysicalInterface.empty());
  }
}

TEST(RouterDocument, NumbersAndModeAreNormalised) {
  struct row {
    int mtu, wantMTU;
    const char* mode;
    const char* wantMode;
  };
  // MTUs from 1280 to 1500 are kept; one outside is replaced by the default, not moved to the
  // nearest bound, so 1279 gives 1360 and not 1280. The mode is matched exactly, without trimming
  // or case folding: "only " with its space falls back to "exclude".
  for (const row& r : std::vector<row>{{1280, 1280, "only", "only"},
                                       {1500, 1500, "only", "only"},
                                       {1279, 1360, "only ", "exclude"},
                                       {1501, 1360, "ONLY", "exclude"},
                                       {0, 1360, "", "exclude"}}) {
    applicationRouterConfig c = onlyDomains();
    c.MTU = r.mtu;
    c.Mode = r.mode;
    c.PhysicalDNS = {"192.168.1.1"};
    auto n = normalizeApplicationRouterConfig(c);
    ASSERT_TRUE(n.ok()) << n.error().message();
    EXPECT_EQ(n->MTU, r.wantMTU);
    EXPECT_EQ(n->Mode, r.wantMode);
    EXPECT_EQ(n->TunName, "KorvestaneApps");
  }
  // Both ends of the valid port range; 0 and 65536, one step outside, are refused in the next
  // test.
  for (int port : {1, 65535}) {
    applicationRouterConfig c = onlyDomains();
    c.ProxyPort = port;
    EXPECT_TRUE(normalizeApplicationRouterConfig(c).ok()) << port;
  }
}

TEST(RouterDocument, RefusedConfigurationsNameTheirFault) {
  // Each row changes the valid base just enough to break one requirement, so the message compared
  // below belongs to that requirement.
  auto with = [](auto change) {
    applicationRouterConfig c = onlyDomains();
    change(c);
    return c;
  };
  struct row {
    applicationRouterConfig config;
    const char* error;
  };
  const std::vector<row> rows = {
      {with([](auto& c) { c.ProxyPort = 0; }), "application router: invalid proxy port 0"},
      {with([](auto& c) { c.ProxyPort = 65536; }), "application router: invalid proxy port 65536"},
      {with([](auto& c) { c.PhysicalDNS = {" "}; }),
       "application router: physical DNS is required in only-selected mode"},
      {with([](auto& c) {
         c.ForceVPNDNSDefault = true;
         c.VPNDNS = {};
       }),
       "application router: VPN DNS is required for process-safe only-selected mode"},
      {with([](auto& c) {
         // A list holding only an empty string counts as no server at all, the same as the single
         // space given for PhysicalDNS above.
         c.Mode = "exclude";
         c.VPNDNS = {""};
       }),
       "application router: VPN DNS is required in exclude-selected mode"},
      {with([](auto& c) {
         // The base still lists site.test, which in exclude mode becomes a direct exception, and
         // that is what makes physical DNS necessary.
         c.Mode = "exclude";
         c.PhysicalDNS = {};
       }),
       "application router: physical DNS is required for direct domain exceptions"},
      {with([](auto& c) { c.PhysicalInterface = "  "; }),
       "application router: physical interface is required for direct routing"},
      {with([](auto& c) { c.DNSLogPath = "logs/dns-routing.log"; }),
       "application router: DNS log path must be absolute"},
  };
  for (const row& r : rows) {
    auto n = normalizeApplicationRouterConfig(r.config);
    // Stops here if the configuration was accepted, because there would be no error to read on the
    // next line.
    ASSERT_FALSE(n.ok()) << r.error;
    EXPECT_EQ(n.error().message(), r.error);
  }
}

// The client names the journal; the elevated worker writes nowhere but beside
// its run folder, and a refused path leaves no file and no engine.
TEST(RouterDocument, JournalPathIsCheckedBeforeAnythingIsWritten) {
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/router-journal-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir = tmpl;
  std::filesystem::create_directories(dir / "run");
  installDNSRoutingJournal((dir / "run").string());
  // Three different faults: a file beside the run folder under another name, the usual name but
  // inside the run folder, and a path that is not absolute.
  for (const std::string& path : std::vector<std::string>{
           (dir / "elsewhere.log").string(), (dir / "run" / "dns-routing.log").string(),
           std::string("relative/dns-routing.log")}) {
    applicationRouterConfig c = onlyDomains();
    c.DNSLogPath = path;
    auto r = newApplicationRouter(c);
    EXPECT_FALSE(r.ok()) << path;
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere.log"));
  EXPECT_FALSE(std::filesystem::exists(dir / "run" / "dns-routing.log"));
  std::filesystem::remove_all(dir);
}

}  // namespace
