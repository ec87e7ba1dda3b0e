#include "vpn/client/cmd/tessaline/common/worker_config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/fresh_host.h"
#include "vpn/client/cmd/tessaline/common/run_marker.h"
#include "vpn/client/cmd/tessaline/diag/dns_routing_log_windows.h"
#include "vpn/client/cmd/tessaline/worker/worker_config_build.h"

namespace tessaline {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

serverConfig server(std::string name, bool awg, bool reality, bool hysteria,
                    std::string preferred = "") {
  serverConfig s;
  s.Name = "display " + name;
  s.ServerID = "id-" + name;
  s.ServerName = name;
  s.PreferredProtocol = std::move(preferred);
  s.WGPrivateKey = "priv-" + name;
  s.AccountManagementToken = "management-token";
  if (awg) {
    s.AmneziaWGEndpoint = "198.51.100.1:51820";
    s.AmneziaWGAddress = "10.8.0.2/32";
    s.AmneziaWGServerPublicKey = "awg-pub";
    s.AmneziaWG.H1 = "1";
    s.AmneziaWG.H2 = "2";
    s.AmneziaWG.H3 = "3";
    s.AmneziaWG.H4 = "4";
  }
  if (reality) {
    s.RealityEndpoint = "198.51.100.2:443";
    s.RealityUUID = "uuid";
    s.RealityPublicKey = "reality-pub";
  }
  if (hysteria) {
    s.HysteriaEndpoint = "198.51.100.3:443";
    s.HysteriaAuth = "auth";
    s.HysteriaServerName = "hy.example";
    s.HysteriaCertificateSHA256 = std::string(64, 'a');
  }
  return s;
}

using candidates = std::vector<std::pair<std::string, std::string>>;

candidates namesOf(const std::vector<workerConfig>& list) {
  candidates out;
  for (const auto& c : list) out.emplace_back(c.ServerName, c.Transport);
  return out;
}

TEST(WorkerConfigCandidates, AlternatesAndInitialCount) {
  const serverConfig all = server("S", true, true, true);
  const serverConfig f1 = server("F1", true, true, false);
  const serverConfig f2 = server("F2", false, true, true, "hysteria_first");
  const serverConfig none = server("N", false, false, false);
  struct row {
    const char* name;
    std::string mode;
    bool automatic;
    std::vector<serverConfig> fallbacks;
    std::string transport;
    candidates want;
    int64_t count;
  };
  const row rows[] = {
      {"auto, one server",
       "auto",
       false,
       {f1},
       "amneziawg",
       {{"S", "reality_direct"}, {"S", "hysteria2"}},
       3},
      {"single mode", "hysteria2", false, {f1}, "hysteria2", {}, 1},
      {"automatic servers",
       "auto",
       true,
       {f1, f2},
       "amneziawg",
       {{"S", "reality_direct"},
        {"S", "hysteria2"},
        {"F1", "amneziawg"},
        {"F1", "reality_direct"},
        {"F2", "hysteria2"},
        {"F2", "reality_direct"}},
       7},
      {"fallback without transports",
       "auto",
       true,
       {none},
       "amneziawg",
       {{"S", "reality_direct"}, {"S", "hysteria2"}},
       3},
      {"duplicates stay",
       "awg",
       true,
       {f1, f1},
       "amneziawg",
       {{"F1", "amneziawg"}, {"F1", "amneziawg"}},
       3},
  };
  clientSettings settings;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    auto alternates = buildAlternates(r.transport, r.fallbacks, r.mode, r.automatic, all, settings);
    EXPECT_EQ(namesOf(alternates), r.want);
    EXPECT_EQ(initialCandidateCount(r.transport, alternates, r.mode, r.automatic, all), r.count);
    for (const auto& a : alternates) {
      json doc = json::parse(encodeWorkerConfig(a));
      EXPECT_FALSE(doc.contains("speed_test_token"));
      EXPECT_FALSE(doc.contains("initial_candidate_count"));
      EXPECT_FALSE(doc.contains("alternates"));
    }
  }
}

class WorkerConfigBuild : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(root_.empty()); }

  tessaline::testing::freshHostFolders folders_{"worker-config-test"};
  const fs::path& root_ = folders_.root();
};

TEST_F(WorkerConfigBuild, SettingsReachTheRecord) {
  const serverConfig s = server("S", true, true, true);
  auto path = dnsRoutingLogPath();
  ASSERT_TRUE(path.ok()) << path.error().message();
  struct row {
    const char* name;
    void (*change)(clientSettings&);
    std::string transport;
    json want;  // keys that must hold these values; null: key absent
  };
  const row rows[] = {
      {"kill switch never stored",
       [](clientSettings&) {},
       "amneziawg",
       {{"kill_switch", true}, {"use_reality", nullptr}, {"dns_routing_log_path", nullptr}}},
      {"kill switch off",
       [](clientSettings& c) { c.KillSwitch = false; },
       "amneziawg",
       {{"kill_switch", nullptr}}},
      {"mode in capitals",
       [](clientSettings& c) { c.TrafficMode = "ONLY_DOMAINS"; },
       "hysteria2",
       {{"traffic_mode", "exclude_domains"}}},
      {"mode with a blank",
       [](clientSettings& c) { c.TrafficMode = "only_domains "; },
       "hysteria2",
       {{"traffic_mode", "exclude_domains"}}},
      {"only domains",
       [](clientSettings& c) {
         c.TrafficMode = "only_domains";
         c.OnlyTrafficDomains = {"a.example"};
         c.OnlyTrafficApplications = {"app.exe"};
         c.ExcludeTrafficDomains = {"never.example"};
       },
       "amneziawg",
       {{"traffic_mode", "only_domains"},
        {"traffic_domains", {"a.example"}},
        {"traffic_applications", {"app.exe"}}}},
      {"journal on",
       [](clientSettings& c) { c.LogDNSRoutes = true; },
       "amneziawg",
       {{"dns_routing_log_path", *path}}},
      {"reality",
       [](clientSettings&) {},
       "reality_direct",
       {{"use_reality", true}, {"transport", "reality_direct"}}},
      {"memory-only settings",
       [](clientSettings& c) {
         c.ProviderNetworkID = "net-1";
         c.RoutingCatalogRevision = "rev-9";
       },
       "amneziawg",
       {{"provider_network_id", "net-1"}, {"routing_revision", "rev-9"}}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    clientSettings settings;
    r.change(settings);
    json doc = json::parse(encodeWorkerConfig(buildWorkerConfig(r.transport, s, settings)));
    for (const auto& [key, value] : r.want.items()) {
      if (value.is_null()) {
        EXPECT_FALSE(doc.contains(key)) << key;
      } else {
        EXPECT_EQ(doc.value(key, json()), value) << key;
      }
    }
  }
}

TEST_F(WorkerConfigBuild, EveryCredentialIsCopiedAndNothingElse) {
  serverConfig s = server("S", true, true, true);
  s.RealityBridgePort = 7000;
  s.HysteriaSalamanderPassword = "salt";
  s.AccountResolverGateway = "gw";
  s.AccountResolverFingerprint = "fp";
  s.AccountResolverToken = "tok";
  s.MTU = 1380;
  s.HealthKnown = true;
  workerConfig c = buildWorkerConfig("amneziawg", s, clientSettings{});
  EXPECT_EQ(c.RealityUUID, "uuid");
  EXPECT_EQ(c.RealityBridgePort, 7000);
  EXPECT_EQ(c.HysteriaSalamanderPassword, "salt");
  EXPECT_EQ(c.AmneziaWG, s.AmneziaWG);
  EXPECT_EQ(c.MTU, 1380);
  EXPECT_EQ(c.ResolverGateway, "gw");
  EXPECT_EQ(c.ResolverFingerprint, "fp");
  EXPECT_EQ(c.ResolverToken, "tok");
  std::string text = encodeWorkerConfig(c);
  for (const char* absent : {"display S", "id-S", "management-token", "health", "preferred"}) {
    EXPECT_EQ(text.find(absent), std::string::npos) << absent;
  }
}

TEST(WorkerConfigJson, EmptyRecordWritesOnlyTheFiveKeys) {
  workerConfig c;
  c.canonicalEndpoint = "198.51.100.1:443";
  c.canonicalCandidateIndex = 4;
  EXPECT_EQ(encodeWorkerConfig(c),
            R"({"wg_private_key":"","wg_address":"","wg_server_public_key":"","allowed_ips":"",)"
            R"("dns":""})");
}

TEST(WorkerConfigJson, RoundTripKeepsAllButThePinning) {
  workerConfig top = buildWorkerConfig("amneziawg", server("S", true, true, true), {});
  top.SpeedTestToken = "speed";
  top.InitialCandidateCount = 2;
  top.AmneziaWG.JunkCount = 3;
  top.AmneziaWG.I5 = "<b 0x01>";
  top.TrafficDomains = {"a.example", ""};
  top.Alternates = {buildWorkerConfig("reality_direct", server("S", true, true, true), {})};
  top.canonicalEndpoint = "198.51.100.1:51820";
  top.Alternates[0].canonicalCandidateIndex = 1;
  auto back = workerConfigFromJson(json::parse(encodeWorkerConfig(top)));
  ASSERT_TRUE(back.ok()) << back.error().message();
  workerConfig want = top;
  want.canonicalEndpoint.clear();
  want.Alternates[0].canonicalCandidateIndex = 0;
  EXPECT_EQ(*back, want);
}

TEST(WorkerConfigJson, DecodingRules) {
  struct row {
    const char* name;
    const char* text;
    bool ok;
    const char* serverName;
  };
  const row rows[] = {
      {"null keeps zero", R"({"server_name":null,"mtu":null})", true, ""},
      {"key in other case", R"({"SERVER_NAME":"x"})", true, "x"},
      {"exact key wins", R"({"Server_Name":"fold","server_name":"exact"})", true, "exact"},
      {"unknown key", R"({"server_name":"x","extra":[1,2]})", true, "x"},
      {"wrong type", R"({"mtu":"1400"})", false, ""},
      {"fraction", R"({"mtu":1400.5})", false, ""},
      {"bool as number", R"({"kill_switch":1})", false, ""},
      {"list of numbers", R"({"traffic_domains":[1]})", false, ""},
      {"alternate of wrong type", R"({"alternates":[3]})", false, ""},
      {"nested alternates", R"({"alternates":[{"alternates":[{}]}]})", false, ""},
      {"nested empty list", R"({"server_name":"x","alternates":[{"alternates":[]}]})", true, "x"},
      {"not an object", R"([])", false, ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    auto got = workerConfigFromJson(json::parse(r.text));
    ASSERT_EQ(got.ok(), r.ok) << (got.ok() ? "" : got.error().message());
    if (r.ok) {
      EXPECT_EQ(got->ServerName, r.serverName);
    }
  }
}

TEST_F(WorkerConfigBuild, RunMarkerTest) {
  fs::path marker = root_ / "run-abc";
  std::ofstream(marker) << "";
  EXPECT_TRUE(workerShouldRun(marker.string()));
  EXPECT_TRUE(workerShouldRun(root_.string()));
  EXPECT_FALSE(workerShouldRun((root_ / "run-missing").string()));
  EXPECT_FALSE(workerShouldRun((root_ / "no-folder" / "run-x").string()));
  fs::remove(marker);
  EXPECT_FALSE(workerShouldRun(marker.string()));
}

}  // namespace
}  // namespace tessaline
