// The store's rules for the routing part, in a program that links the
// settings library and nothing above it: every rule the store applies on a
// load or a save must be there without the routing code.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vpn/client/cmd/tessaline/settings/settings.h"
#include "vpn/client/cmd/tessaline/settings/settings_routing_rules.h"

namespace tessaline {
namespace {

using ::testing::ElementsAre;

TEST(SettingsRulesAlone, EffectiveModeOfARecord) {
  clientSettings s;
  EXPECT_EQ(s.effectiveTrafficMode(), "exclude_domains");
  s.TrafficMode = "only_domains";
  EXPECT_EQ(s.effectiveTrafficMode(), "only_domains");
  s.TrafficMode = "ONLY_DOMAINS";
  EXPECT_EQ(s.effectiveTrafficMode(), "exclude_domains");
}

TEST(SettingsRulesAlone, OlderSelectionIsFolded) {
  clientSettings s;
  s.RoutingPresetID = "  preset-7 ";
  s.RoutingPresetSelections = {"only_selected\x1f p1 ", "ONLY_SELECTED\x1fp1", "bogus"};
  s.migrateRoutingPresetSelection();
  EXPECT_THAT(s.RoutingPresetIDs, ElementsAre("preset-7"));
  EXPECT_TRUE(s.RoutingPresetID.empty());
  EXPECT_THAT(s.RoutingPresetSelections, ElementsAre("only_selected\x1fp1"));
  EXPECT_EQ(s.RoutingPresetSelectionVersion, 2);
}

TEST(SettingsRulesAlone, RoutingPartsCompareInNormalForm) {
  clientSettings legacy, folded;
  legacy.TrafficMode = "only_domains";
  legacy.TrafficDomains = {"a.example"};
  legacy.RoutingPresetID = "p1";
  folded.TrafficMode = "only_domains";
  folded.OnlyTrafficDomains = {"a.example"};
  folded.RoutingPresetIDs = {"p1"};
  EXPECT_TRUE(routingSettingsEqual(legacy, folded));
  folded.OnlyTrafficDomains = {"b.example"};
  EXPECT_FALSE(routingSettingsEqual(legacy, folded));
}

TEST(SettingsRulesAlone, LayersRebuildTheEffectiveLists) {
  clientSettings s;
  s.RoutingPolicyLayersVersion = 1;
  s.ExcludeTrafficDomains = {"stale.example"};
  s.ManualExcludeTrafficDomains = {"b.example", " A.example "};
  s.PresetExcludeTrafficDomains = {"a.example"};
  rebuildEffectiveTrafficPolicies(s);
  EXPECT_THAT(s.ExcludeTrafficDomains, ElementsAre("A.example", "b.example"));
}

}  // namespace
}  // namespace tessaline
