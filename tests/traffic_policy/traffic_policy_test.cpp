#include "vpn/client/cmd/tessaline/routing/traffic_policy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tessaline {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using list = std::vector<std::string>;

nlohmann::ordered_json written(const clientRoutingSettings& s) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  writeTrafficPolicyJSON(s, doc);
  return doc;
}

TEST(TrafficPolicy, LegacyRecordReturnsStoredListsAsTheyAre) {
  clientRoutingSettings s;
  s.TrafficMode = "only_domains";
  s.OnlyTrafficDomains = {"b.com", " A.com", "a.com"};
  s.OnlyTrafficApplications = {"x.exe", "X.EXE"};
  // Layers of a legacy record are never consulted.
  s.PresetOnlyTrafficDomains = {"preset.com"};
  s.ManualOnlyTrafficDomains = {"manual.com"};

  trafficRuleLists got = trafficPolicy(s, "only_domains");
  EXPECT_EQ(got.domains, s.OnlyTrafficDomains);
  EXPECT_EQ(got.applications, s.OnlyTrafficApplications);
  EXPECT_THAT(presetTrafficPolicy(s, "only_domains").domains, IsEmpty());

  s.RoutingPolicyLayersVersion = 1;
  s.ManualOnlyTrafficDomains = {"b.com", " A.com", "a.com"};
  s.PresetOnlyTrafficDomains = {"c.com", "B.COM"};
  s.ManualOnlyTrafficApplications = {"x.exe", "X.EXE"};
  got = trafficPolicy(s, "only_domains");
  EXPECT_THAT(got.domains, ElementsAre("A.com", "b.com", "c.com"));
  EXPECT_THAT(got.applications, ElementsAre("x.exe"));
}

TEST(TrafficPolicy, ModesOtherThanExactOnlyDomainsReadTheExcludeLists) {
  clientRoutingSettings s;
  s.ExcludeTrafficDomains = {"ex.com"};
  s.OnlyTrafficDomains = {"only.com"};
  for (const char* mode : {"ONLY_DOMAINS", " only_domains", "", "exclude_domains"}) {
    SCOPED_TRACE(mode);
    s.TrafficMode = mode;
    EXPECT_EQ(effectiveTrafficMode(s), "exclude_domains");
    EXPECT_THAT(trafficPolicy(s, mode).domains, ElementsAre("ex.com"));
    EXPECT_EQ(protectionLabel(s, false), "Кроме выбранных (1)");
  }
}

TEST(TrafficPolicy, FirstManualEditKeepsEveryRuleAsTheManualLayer) {
  clientRoutingSettings s;
  s.TrafficMode = "exclude_domains";
  s.ExcludeTrafficDomains = {"keep.com"};
  s.ExcludeTrafficApplications = {"C:\\A\\keep.exe"};

  setManualTrafficPolicy(s, "only_domains", {"only.com"}, {});

  EXPECT_EQ(s.RoutingPolicyLayersVersion, 1);
  EXPECT_THAT(s.ManualExcludeTrafficDomains, ElementsAre("keep.com"));
  EXPECT_THAT(s.ManualExcludeTrafficApplications, ElementsAre("C:\\A\\keep.exe"));
  EXPECT_THAT(s.ExcludeTrafficDomains, ElementsAre("keep.com"));
  EXPECT_THAT(s.OnlyTrafficDomains, ElementsAre("only.com"));
  EXPECT_THAT(s.ManualOnlyTrafficDomains, ElementsAre("only.com"));

  nlohmann::ordered_json doc = written(s);
  EXPECT_EQ(doc.value("routing_policy_layers_version", 0), 1);
  for (const auto& [key, value] : doc.items()) {
    EXPECT_FALSE(key.starts_with("preset_")) << key;
  }
}

TEST(TrafficPolicy, PresetLayerJoinsManualLayerWithManualSpellingFirst) {
  clientRoutingSettings s;
  setManualTrafficPolicy(s, "exclude_domains", {"Mine.com"}, {"app.exe"});
  setPresetTrafficPolicy(s, "exclude_domains", {"mine.com", "a.com"}, {"APP.EXE", "b.exe"});
  setPresetTrafficPolicy(s, "only_domains", {"p.com"}, {});

  EXPECT_THAT(s.ExcludeTrafficDomains, ElementsAre("a.com", "Mine.com"));
  EXPECT_THAT(s.ExcludeTrafficApplications, ElementsAre("app.exe", "b.exe"));
  EXPECT_THAT(s.OnlyTrafficDomains, ElementsAre("p.com"));
  EXPECT_THAT(manualTrafficPolicy(s, "exclude_domains").domains, ElementsAre("Mine.com"));
  EXPECT_THAT(presetTrafficPolicy(s, "exclude_domains").domains, ElementsAre("mine.com", "a.com"));

  // A layer may be replaced from the record's own lists.
  setManualTrafficPolicy(s, "only_domains", s.ManualExcludeTrafficDomains,
                         s.ManualExcludeTrafficApplications);
  EXPECT_THAT(s.OnlyTrafficDomains, ElementsAre("Mine.com", "p.com"));
  EXPECT_THAT(s.OnlyTrafficApplications, ElementsAre("app.exe"));

  // Effective lists drifted by hand are restored from the layers.
  s.ExcludeTrafficDomains = {"stale.com"};
  rebuildEffectiveTrafficPolicies(s);
  EXPECT_THAT(s.ExcludeTrafficDomains, ElementsAre("a.com", "Mine.com"));
}

TEST(TrafficPolicy, EnsureLayersIsANoOpOnALayeredRecord) {
  clientRoutingSettings s;
  s.RoutingPolicyLayersVersion = 1;
  s.ManualExcludeTrafficDomains = {"m.com"};
  s.PresetExcludeTrafficDomains = {"p.com"};
  s.ExcludeTrafficDomains = {"stale.com"};
  clientRoutingSettings before = s;
  ensureRoutingPolicyLayersForManualEdit(s);
  EXPECT_EQ(s, before);
}

TEST(TrafficPolicy, LegacyListsFillOnlyEmptyEffectiveListsOfTheMode) {
  struct migrationCase {
    const char* name;
    std::string mode;
    list onlyDomains, excludeApps;
    list wantOnlyDomains, wantOnlyApps, wantExcludeDomains, wantExcludeApps;
  } cases[] = {
      {"fills only_domains", "only_domains", {}, {}, {"old.com"}, {"old.exe"}, {}, {}},
      {"already set", "only_domains", {"set.com"}, {}, {"set.com"}, {}, {}, {}},
      {"fills exclude", "Only_Domains", {}, {}, {}, {}, {"old.com"}, {"old.exe"}},
      {"exclude apps set", "", {}, {"set.exe"}, {}, {}, {}, {"set.exe"}},
  };
  for (const migrationCase& c : cases) {
    SCOPED_TRACE(c.name);
    clientRoutingSettings s;
    s.TrafficMode = c.mode;
    s.OnlyTrafficDomains = c.onlyDomains;
    s.ExcludeTrafficApplications = c.excludeApps;
    s.TrafficDomains = {"old.com"};
    s.TrafficApplications = {"old.exe"};
    migrateTrafficPolicies(s);
    EXPECT_EQ(s.OnlyTrafficDomains, c.wantOnlyDomains);
    EXPECT_EQ(s.OnlyTrafficApplications, c.wantOnlyApps);
    EXPECT_EQ(s.ExcludeTrafficDomains, c.wantExcludeDomains);
    EXPECT_EQ(s.ExcludeTrafficApplications, c.wantExcludeApps);
    EXPECT_THAT(s.TrafficDomains, ElementsAre("old.com"));
  }
}

TEST(TrafficPolicy, ProtectionLabel) {
  struct labelCase {
    std::string mode;
    list domains, apps;
    bool killSwitch;
    std::string want;
  } cases[] = {
      {"only_domains", {}, {}, false, "Только выбранные (0)"},
      {"only_domains", {}, {}, true, "Только выбранные (0) · Kill Switch"},
      {"only_domains", {"a.com", "b.com"}, {"x.exe"}, false, "Только выбранные (3)"},
      {"exclude_domains", {}, {}, true, "Полный · Kill Switch"},
      {"", {}, {}, false, "Полный"},
      {"exclude_domains", {"a.com", "b.com"}, {"x.exe"}, false, "Кроме выбранных (3)"},
      {"Only_Domains", {"a.com"}, {}, true, "Кроме выбранных (1) · Kill Switch"},
  };
  for (const labelCase& c : cases) {
    SCOPED_TRACE(c.want);
    clientRoutingSettings s;
    s.TrafficMode = c.mode;
    setManualTrafficPolicy(s, c.mode, c.domains, c.apps);
    EXPECT_EQ(protectionLabel(s, c.killSwitch), c.want);
  }
}

TEST(TrafficPolicyJSON, ReadsWithGoRulesAndWritesOnlyNonEmptyMembers) {
  auto doc = nlohmann::json::parse(R"({
    "traffic_mode": "only_domains",
    "ONLY_TRAFFIC_DOMAINS": ["a.com", null],
    "exclude_traffic_domains": null,
    "manual_only_traffic_domains": ["a.com"],
    "routing_policy_layers_version": 1,
    "traffic_domains": ["legacy.com"],
    "traffic_applications": [],
    "something_else": {"x": 1}
  })");
  clientRoutingSettings s;
  ASSERT_FALSE(readTrafficPolicyJSON(doc, s));
  EXPECT_EQ(s.TrafficMode, "only_domains");
  EXPECT_THAT(s.OnlyTrafficDomains, ElementsAre("a.com", ""));
  EXPECT_THAT(s.ExcludeTrafficDomains, IsEmpty());
  EXPECT_EQ(s.RoutingPolicyLayersVersion, 1);
  EXPECT_THAT(s.TrafficDomains, ElementsAre("legacy.com"));

  nlohmann::ordered_json out = written(s);
  EXPECT_EQ(out.dump(), nlohmann::ordered_json::parse(R"({
    "traffic_mode": "only_domains",
    "only_traffic_domains": ["a.com", ""],
    "manual_only_traffic_domains": ["a.com"],
    "routing_policy_layers_version": 1
  })")
                            .dump());
  EXPECT_EQ(written(clientRoutingSettings{}).dump(), "{}");

  const char* bad[] = {
      R"({"traffic_mode": 1})",
      R"({"only_traffic_domains": "a.com"})",
      R"({"manual_exclude_traffic_applications": [1]})",
      R"({"routing_policy_layers_version": "1"})",
      R"({"routing_policy_layers_version": 1.5})",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    clientRoutingSettings t;
    EXPECT_TRUE(readTrafficPolicyJSON(nlohmann::json::parse(text), t));
  }
}

}  // namespace
}  // namespace tessaline
