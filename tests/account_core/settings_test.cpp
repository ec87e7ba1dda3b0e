// The settings store: defaults, omitted keys, three-state flags, the
// migrations of older files and the compare-and-save of the routing part.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <barrier>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/account_core/test_support.h"
#include "vpn/client/cmd/tessaline/diag/diagnostic_windows.h"
#include "vpn/client/cmd/tessaline/routing/routing_presets_cache.h"
#include "vpn/client/cmd/tessaline/routing/routing_presets_sync.h"
#include "vpn/client/cmd/tessaline/settings/settings.h"
#include "vpn/client/cmd/tessaline/settings/settings_log_dns_routes.h"

namespace tessaline {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

class SettingsTest : public testing::TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    std::filesystem::create_directories(appDir_);
  }
  void store(const std::string& json) { testing::writeFile(appDir_ / "settings.json", json); }
  std::string stored() { return testing::readFile(appDir_ / "settings.json"); }
};

TEST_F(SettingsTest, MissingOrInvalidFileGivesDefaults) {
  for (const char* text :
       {static_cast<const char*>(nullptr), "{not json", "[1]", R"({"kill_switch": "no"})",
        R"({"gateway": "a"} trailing)", R"({"traffic_mode": 5, "theme": "dark"})",
        R"({"routing_preset_ids": "p1", "theme": "dark"})"}) {
    std::filesystem::remove(appDir_ / "settings.json");
    if (text) store(text);
    clientSettings s = loadClientSettings();
    SCOPED_TRACE(text ? text : "(no file)");
    EXPECT_TRUE(s.killSwitchEnabled());
    EXPECT_TRUE(s.closeToTrayEnabled());
    EXPECT_TRUE(s.additionalInfoEnabled() && s.externalIPVisible() && s.providerIPVisible() &&
                s.sessionTimeVisible() && s.serverVisible() && s.locationVisible());
    EXPECT_EQ(normalizeThemeMode(s.Theme), "system");
    EXPECT_EQ(s.effectiveProtocolMode(), "auto");
    EXPECT_EQ(s.effectiveTrafficMode(), "exclude_domains");
    EXPECT_FALSE(s.KillSwitch.has_value());
    EXPECT_TRUE(s.Gateway.empty());
  }
}

TEST_F(SettingsTest, ThreeStateFlagsAndOmittedKeysSurviveASave) {
  store(R"({"kill_switch": false, "show_server": true, "provider_network_id": "net-1",
            "unknown_key": [1, 2], "theme": null})");
  clientSettings s = loadClientSettings();
  EXPECT_FALSE(s.killSwitchEnabled());
  ASSERT_TRUE(s.ShowServer.has_value());
  EXPECT_TRUE(*s.ShowServer);
  EXPECT_FALSE(s.CloseToTray.has_value());
  EXPECT_TRUE(s.ProviderNetworkID.empty());
  s.ProviderNetworkID = "net-2";
  ASSERT_FALSE(saveClientSettings(s));
  EXPECT_EQ(stored(), "{\n  \"kill_switch\": false,\n  \"show_server\": true\n}");
  EXPECT_FALSE(std::filesystem::exists(appDir_ / "settings.json.tmp"));
}

TEST_F(SettingsTest, Accessors) {
  struct Case {
    std::string protocol;
    bool preferReality;
    std::string wantProtocol;
  } protocols[] = {
      {"", true, "reality_direct"},
      {"  HY2 ", false, "hysteria2"},
      {"carrier-pigeon", true, "auto"},
      {"", false, "auto"},
  };
  for (const Case& c : protocols) {
    clientSettings s;
    s.ProtocolMode = c.protocol;
    s.PreferReality = c.preferReality;
    EXPECT_EQ(s.effectiveProtocolMode(), c.wantProtocol) << c.protocol;
  }
  clientSettings s;
  s.TrafficMode = "ONLY_DOMAINS";
  EXPECT_EQ(s.effectiveTrafficMode(), "exclude_domains");
  s.TrafficMode = "only_domains";
  EXPECT_EQ(s.effectiveTrafficMode(), "only_domains");
  for (auto [in, want] : std::vector<std::pair<const char*, const char*>>{
           {" Dark ", "dark"}, {"LIGHT", "light"}, {"blue", "system"}, {"", "system"}}) {
    EXPECT_EQ(normalizeThemeMode(in), want) << in;
  }
}

TEST_F(SettingsTest, OlderLayoutsAreMigrated) {
  store(R"({"traffic_mode": "only_domains", "traffic_domains": ["a.example", "b.example"],
            "routing_preset_id": "  preset-7  ",
            "routing_preset_selections": ["only_selected\u001f p1 ", "ONLY_SELECTED\u001fp1",
                                          "bogus", "all_except\u001fp2"]})");
  clientSettings s = loadClientSettings();
  EXPECT_THAT(s.OnlyTrafficDomains, ElementsAre("a.example", "b.example"));
  EXPECT_TRUE(s.ExcludeTrafficDomains.empty());
  EXPECT_THAT(s.RoutingPresetIDs, ElementsAre("preset-7"));
  EXPECT_TRUE(s.RoutingPresetID.empty());
  EXPECT_THAT(s.RoutingPresetSelections, ElementsAre("only_selected\x1fp1", "all_except\x1fp2"));
  EXPECT_EQ(s.RoutingPresetSelectionVersion, 2);

  ASSERT_FALSE(saveClientSettings(s));
  std::string text = stored();
  EXPECT_THAT(text, HasSubstr("\"only_traffic_domains\""));
  EXPECT_THAT(text, Not(HasSubstr("\"traffic_domains\"")));
  EXPECT_THAT(text, Not(HasSubstr("\"routing_preset_id\"")));
  EXPECT_THAT(text, HasSubstr("\"routing_preset_ids\": [\n    \"preset-7\"\n  ]"));

  // Lists that hold entries already are never overwritten.
  store(R"({"traffic_domains": ["old.example"], "exclude_traffic_domains": ["kept.example"]})");
  EXPECT_THAT(loadClientSettings().ExcludeTrafficDomains, ElementsAre("kept.example"));
}

TEST_F(SettingsTest, LayeredRecordRebuildsItsEffectiveLists) {
  store(R"({"routing_policy_layers_version": 1, "exclude_traffic_domains": ["stale.example"],
            "manual_exclude_traffic_domains": ["b.example"],
            "preset_exclude_traffic_domains": ["a.example"]})");
  EXPECT_THAT(loadClientSettings().ExcludeTrafficDomains, ElementsAre("a.example", "b.example"));
}

TEST_F(SettingsTest, GatewaysAreSavedOnceInTheirFirstForm) {
  clientSettings s;
  s.Gateways = {" VPN.example.org:443 ", "vpn.example.org:443", "",
                "b.example:443",         "ШЛЮЗ.example:443",    "шлюз.example:443"};
  ASSERT_FALSE(saveClientSettings(s));
  clientSettings back = loadClientSettings();
  EXPECT_EQ(back.Gateway, "VPN.example.org:443");
  EXPECT_THAT(back.Gateways,
              ElementsAre("VPN.example.org:443", "b.example:443", "ШЛЮЗ.example:443"));
}

TEST_F(SettingsTest, TextThatIsNoUTF8IsStoredReplaced) {
  clientSettings s;
  s.Theme = "dark\xff";
  s.ExcludeTrafficDomains = {"a\xc3.example"};
  clientSettings other = s;
  EXPECT_TRUE(s == other);
  ASSERT_FALSE(saveClientSettings(s));
  clientSettings back = loadClientSettings();
  EXPECT_EQ(back.Theme, "dark\xef\xbf\xbd");
  EXPECT_THAT(back.ExcludeTrafficDomains, ElementsAre("a\xef\xbf\xbd.example"));
}

TEST_F(SettingsTest, SaveFailsWithoutTheFolder) {
  ::unsetenv("APPDATA");
  EXPECT_EQ(saveClientSettings(clientSettings{}).message(), "%APPDATA% is not set");
  EXPECT_FALSE(settingsPath().ok());
}

TEST_F(SettingsTest, LogDNSRoutesReadsThroughTheStore) {
  store(R"({"log_dns_routes": true})");
  EXPECT_TRUE(loadLogDNSRoutesSetting());
  store(R"({"log_dns_routes": true, "autostart": "yes"})");
  EXPECT_FALSE(loadLogDNSRoutesSetting());
}

clientSettings routingWith(std::vector<std::string> domains, std::string revision) {
  clientSettings s;
  s.ExcludeTrafficDomains = std::move(domains);
  s.RoutingCatalogRevision = std::move(revision);
  return s;
}

// Every stored field set: a save writes each key once, in field order, and
// a load gives the record back.
TEST_F(SettingsTest, FullRecordRoundTripsInFieldOrder) {
  clientSettings s;
  s.Gateway = "gw.example:443";
  s.Gateways = {"gw.example:443", "gw2.example:443"};
  s.ProtocolMode = "hysteria2";
  s.PreferReality = true;
  s.KillSwitch = false;
  s.AutoStart = true;
  s.StartMinimized = true;
  s.CloseToTray = false;
  s.ShowAdditionalInfo = false;
  s.ShowExternalIP = true;
  s.ShowProviderIP = false;
  s.ShowSessionTime = true;
  s.ShowServer = false;
  s.ShowLocation = true;
  s.Theme = "dark";
  s.LogDNSRoutes = true;
  s.TrafficMode = "only_domains";
  s.ManualExcludeTrafficDomains = {"a.example"};
  s.ManualExcludeTrafficApplications = {"a.exe"};
  s.ManualOnlyTrafficDomains = {"b.example"};
  s.ManualOnlyTrafficApplications = {"b.exe"};
  s.PresetExcludeTrafficDomains = {"c.example"};
  s.PresetExcludeTrafficApplications = {"c.exe"};
  s.PresetOnlyTrafficDomains = {"d.example"};
  s.PresetOnlyTrafficApplications = {"d.exe"};
  s.RoutingPolicyLayersVersion = 1;
  s.RoutingPresetIDs = {"p1"};
  s.RoutingPresetSelections = {std::string("only_selected\x1fp1")};
  s.RoutingPresetSelectionVersion = 2;
  s.RoutingCatalogRevision = "rev-7";
  s.ProviderNetworkID = "net-1";
  ASSERT_FALSE(saveClientSettings(s));

  std::string text = stored();
  EXPECT_EQ(text.back(), '}');
  EXPECT_THAT(text, HasSubstr("{\n  \"gateway\": \"gw.example:443\",\n  \"gateways\": [\n"
                              "    \"gw.example:443\",\n"));
  const std::vector<std::string> order = {"gateway",
                                          "gateways",
                                          "protocol_mode",
                                          "prefer_reality",
                                          "kill_switch",
                                          "autostart",
                                          "start_minimized",
                                          "close_to_tray",
                                          "show_additional_info",
                                          "show_external_ip",
                                          "show_provider_ip",
                                          "show_session_time",
                                          "show_server",
                                          "show_location",
                                          "theme",
                                          "log_dns_routes",
                                          "traffic_mode",
                                          "exclude_traffic_domains",
                                          "exclude_traffic_applications",
                                          "only_traffic_domains",
                                          "only_traffic_applications",
                                          "manual_exclude_traffic_domains",
                                          "manual_exclude_traffic_applications",
                                          "manual_only_traffic_domains",
                                          "manual_only_traffic_applications",
                                          "preset_exclude_traffic_domains",
                                          "preset_exclude_traffic_applications",
                                          "preset_only_traffic_domains",
                                          "preset_only_traffic_applications",
                                          "routing_policy_layers_version",
                                          "routing_preset_ids",
                                          "routing_preset_selections",
                                          "routing_preset_selection_version",
                                          "routing_catalog_revision"};
  auto doc = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& item : doc.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, order);

  clientSettings loaded = loadClientSettings();
  clientSettings want = s;
  want.ProviderNetworkID.clear();
  want.ExcludeTrafficDomains = {"a.example", "c.example"};
  want.ExcludeTrafficApplications = {"a.exe", "c.exe"};
  want.OnlyTrafficDomains = {"b.example", "d.example"};
  want.OnlyTrafficApplications = {"b.exe", "d.exe"};
  EXPECT_TRUE(loaded == want) << encodeClientSettings(loaded);
  ASSERT_FALSE(saveClientSettings(loaded));
  EXPECT_EQ(stored(), text);
}

TEST_F(SettingsTest, CompareAndSaveOfTheRoutingPart) {
  // Nothing stored, or an invalid file: the merged record is written.
  store("{broken");
  clientSettings expected;
  expected.Theme = "dark";
  auto first = mergeAndSaveRoutingSettings(expected, routingWith({"a.example"}, "r1"));
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(loadClientSettings().Theme, "dark");
  EXPECT_THAT(loadClientSettings().ExcludeTrafficDomains, ElementsAre("a.example"));

  // The same routing part again writes nothing.
  std::filesystem::remove(appDir_ / "settings.json");
  store(encodeClientSettings(*first) + "\n");
  std::string before = stored();
  auto same = mergeAndSaveRoutingSettings(*first, routingWith({"a.example"}, " r1 "));
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(stored(), before);

  // A stale expectation is refused by identity, with the stored record.
  auto stale = mergeAndSaveRoutingSettings(routingWith({"z.example"}, "r0"),
                                           routingWith({"b.example"}, "r2"));
  EXPECT_EQ(stale.error(), errRoutingPresetCatalogueChanged());
  ASSERT_TRUE(stale.hasValue());
  EXPECT_THAT(stale->ExcludeTrafficDomains, ElementsAre("a.example"));
  EXPECT_EQ(stored(), before);

  // Other fields of the stored record are kept.
  clientSettings themed = loadClientSettings();
  themed.Theme = "light";
  ASSERT_FALSE(saveClientSettings(themed));
  auto merged = mergeAndSaveRoutingSettings(*first, routingWith({"c.example"}, "r3"));
  ASSERT_TRUE(merged.ok()) << merged.error().message();
  clientSettings after = loadClientSettings();
  EXPECT_EQ(after.Theme, "light");
  EXPECT_THAT(after.ExcludeTrafficDomains, ElementsAre("c.example"));
}

TEST_F(SettingsTest, ConcurrentCompareAndSaveHasOneWinner) {
  ASSERT_FALSE(saveClientSettings(routingWith({"start.example"}, "r0")));
  clientSettings start = loadClientSettings();
  constexpr int kThreads = 8;
  std::barrier sync(kThreads);
  std::vector<base::Error> results(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      sync.arrive_and_wait();
      auto r = mergeAndSaveRoutingSettings(
          start, routingWith({"t" + std::to_string(i) + ".example"}, "r" + std::to_string(i + 1)));
      results[i] = r.error();
    });
  }
  for (auto& t : threads) t.join();
  int winners = 0;
  for (const base::Error& e : results) {
    if (!e) {
      ++winners;
    } else {
      EXPECT_EQ(e, errRoutingPresetCatalogueChanged());
    }
  }
  EXPECT_EQ(winners, 1);
  EXPECT_THAT(loadClientSettings().ExcludeTrafficDomains[0], ::testing::StartsWith("t"));
}

// Every writer that holds both locks takes the catalogue lock first, and the
// log export reads the settings before its own lock: writers of every kind
// running at once all finish.
TEST_F(SettingsTest, WritersOfBothLocksNeverDeadlock) {
  initDiagnosticLog("app");
  clientSettings base = routingWith({"start.example"}, "");
  ASSERT_FALSE(saveClientSettings(base));
  routingPresetSyncDeps deps;
  deps.fetch = [](const std::string&, const std::string&, const std::string&) {
    routingPresetFetchResult r;
    r.err = base::newError("offline");
    return r;
  };
  deps.now = [] { return std::chrono::system_clock::now(); };

  constexpr int kRounds = 40;
  std::vector<std::function<void(int)>> writers = {
      [&](int i) {
        clientSettings next = base;
        next.Theme = i % 2 ? "dark" : "light";
        (void)saveClientSettingsWithRoutingGuard("", false, next, loadClientSettings());
      },
      [&](int i) {
        clientSettings s = loadClientSettings();
        s.AutoStart = i % 2;
        (void)saveClientSettings(s);
      },
      [&](int i) {
        (void)mergeAndSaveRoutingSettings(loadClientSettings(),
                                          routingWith({"m" + std::to_string(i) + ".example"}, ""));
      },
      [&](int) { (void)syncSelectedRoutingPresetWith(deps, "gw:443", "", "token", base); },
      [&](int) { (void)markRoutingPresetCatalogApplied(loadRoutingPresetCatalog()); },
      [&](int i) {
        diagnosticLogf("round %d", i);
        (void)readDiagnosticLog();
      },
  };
  std::mutex mu;
  std::condition_variable cv;
  size_t finished = 0;
  std::vector<std::thread> threads;
  for (auto& writer : writers) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) writer(i);
      std::lock_guard lock(mu);
      ++finished;
      cv.notify_one();
    });
  }
  bool allDone;
  {
    std::unique_lock lock(mu);
    // A bound far above any run, only so that a deadlock fails instead of hanging.
    allDone =
        cv.wait_for(lock, std::chrono::minutes(2), [&] { return finished == writers.size(); });
  }
  if (!allDone) {
    std::fprintf(stderr, "settings and catalogue writers deadlocked\n");
    std::_Exit(1);
  }
  for (auto& t : threads) t.join();
  std::lock_guard lock(settingsMu());
  EXPECT_TRUE(loadClientSettingsUnlocked().found) << "the interleaved saves left a whole file";
}

}  // namespace
}  // namespace tessaline
