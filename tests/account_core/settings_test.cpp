// The settings store: defaults, omitted keys, three-state flags, the
// migrations of older files and the compare-and-save of the routing part.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "tests/account_core/test_support.h"
#include "vpn/client/cmd/tessaline/settings.h"
#include "vpn/client/cmd/tessaline/settings_log_dns_routes.h"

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
  for (const char* text : {static_cast<const char*>(nullptr), "{not json", "[1]",
                           R"({"kill_switch": "no"})", R"({"gateway": "a"} trailing)"}) {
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
  s.Gateways = {" VPN.example.org:443 ", "vpn.example.org:443", "", "b.example:443"};
  ASSERT_FALSE(saveClientSettings(s));
  clientSettings back = loadClientSettings();
  EXPECT_EQ(back.Gateway, "VPN.example.org:443");
  EXPECT_THAT(back.Gateways, ElementsAre("VPN.example.org:443", "b.example:443"));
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

}  // namespace
}  // namespace tessaline
