// Preset rules into the policy layers, layering of older unlayered
// settings, and the offline lifetime of bypass rules.
#include <gtest/gtest.h>

#include "tests/routing_presets/test_support.h"
#include "vpn/client/cmd/tessaline/routing/routing_presets_apply.h"
#include "vpn/client/cmd/tessaline/routing/traffic_policy.h"

namespace tessaline {
namespace {

using namespace std::chrono_literals;
using testing::makeCatalog;
using testing::makePreset;
using list = std::vector<std::string>;

std::string tok(const std::string& mode, const std::string& id) {
  return mode + '\x1f' + id;
}

const std::chrono::system_clock::time_point kNow =
    std::chrono::sys_days{std::chrono::year{2026} / 6 / 1} + 8h;

routingPresetCatalog catalog(std::chrono::system_clock::time_point validated = kNow) {
  return makeCatalog(
      "r1",
      {makePreset("Bank", {"all_except"}, {"bank.example", "pay.example"}, {"bank.exe"}),
       makePreset("Work", {"only_selected"}, {"work.example"}, {"C:\\Work\\work.exe"})},
      validated);
}

TEST(RoutingPresetApply, StalenessBoundaries) {
  struct ageCase {
    std::chrono::nanoseconds age;
    bool stale;
  };
  const ageCase cases[] = {
      {24h, false}, {24h + 1ns, true}, {-5min, false}, {-5min - 1ns, true}, {0ns, false},
  };
  for (const auto& c : cases) {
    routingPresetCatalog cat =
        catalog(kNow - std::chrono::duration_cast<std::chrono::system_clock::duration>(c.age));
    EXPECT_EQ(routingPresetCatalogTooOldForDirectPolicy(kNow, cat), c.stale) << c.age.count();
  }
  routingPresetCatalog never = catalog();
  never.ValidatedAt = presetTime{};
  EXPECT_TRUE(routingPresetCatalogTooOldForDirectPolicy(kNow, never));
}

TEST(RoutingPresetApply, ApplyingFillsPresetLayers) {
  clientRoutingSettings s;
  s.TrafficMode = " only_domains";
  s.ExcludeTrafficDomains = {"mine.example"};
  ASSERT_FALSE(applyRoutingPresets(s, {tok("only_selected", "work")}, catalog()));
  EXPECT_EQ(s.RoutingPolicyLayersVersion, 1);
  EXPECT_EQ(s.RoutingCatalogRevision, "r1");
  EXPECT_EQ(s.TrafficMode, "exclude_domains");  // normalised
  EXPECT_TRUE(s.PresetExcludeTrafficDomains.empty());
  EXPECT_EQ(s.PresetOnlyTrafficDomains, (list{"work.example"}));
  EXPECT_EQ(s.PresetOnlyTrafficApplications, (list{"C:\\Work\\work.exe"}));
  EXPECT_EQ(s.ManualExcludeTrafficDomains, (list{"mine.example"}));
  EXPECT_EQ(s.RoutingPresetSelections, (list{tok("only_selected", "Work")}));
  EXPECT_EQ(s.RoutingPresetIDs, (list{"Work"}));

  // Legacy ids select in every mode the preset serves.
  ASSERT_FALSE(applyRoutingPresets(s, {"bank", "work"}, catalog()));
  EXPECT_EQ(s.PresetExcludeTrafficDomains, (list{"bank.example", "pay.example"}));
  EXPECT_EQ(s.ExcludeTrafficDomains, (list{"bank.example", "mine.example", "pay.example"}));
  EXPECT_EQ(s.RoutingPresetSelections,
            (list{tok("only_selected", "Work"), tok("all_except", "Bank")}));

  ASSERT_FALSE(applyRoutingPresets(s, {}, catalog()));
  EXPECT_TRUE(s.PresetExcludeTrafficDomains.empty());
  EXPECT_TRUE(s.PresetOnlyTrafficDomains.empty());
  EXPECT_EQ(s.RoutingPresetSelectionVersion, 2);
  EXPECT_TRUE(s.RoutingPresetSelections.empty());
  EXPECT_EQ(s.ExcludeTrafficDomains, (list{"mine.example"}));
}

TEST(RoutingPresetApply, LayerMigration) {
  // No preset ever selected: every rule becomes the user's own.
  clientRoutingSettings plain;
  plain.ExcludeTrafficDomains = {"a.example"};
  EXPECT_TRUE(migrateRoutingPolicyLayers(plain, routingPresetCatalog{}));
  EXPECT_EQ(plain.ManualExcludeTrafficDomains, (list{"a.example"}));

  clientRoutingSettings legacy;
  legacy.RoutingPresetIDs = {"Bank"};
  legacy.ExcludeTrafficDomains = {"bank.example", "pay.example", "mine.example"};
  legacy.RoutingCatalogRevision = "r0";
  clientRoutingSettings other = legacy;
  EXPECT_FALSE(migrateRoutingPolicyLayers(other, catalog()));
  EXPECT_EQ(other.RoutingPolicyLayersVersion, 0);
  EXPECT_FALSE(migrateRoutingPolicyLayers(other, routingPresetCatalog{}));

  legacy.RoutingCatalogRevision = " r1 ";
  ASSERT_TRUE(migrateRoutingPolicyLayers(legacy, catalog()));
  EXPECT_EQ(legacy.RoutingPolicyLayersVersion, 1);
  // A rule the user also had from the preset now lives only in the preset layer.
  EXPECT_EQ(legacy.ManualExcludeTrafficDomains, (list{"mine.example"}));
  EXPECT_EQ(legacy.PresetExcludeTrafficDomains, (list{"bank.example", "pay.example"}));
  EXPECT_EQ(legacy.PresetExcludeTrafficApplications, (list{"bank.exe"}));
}

TEST(RoutingPresetApply, ExpiryOfBypassRules) {
  routingPresetCatalog stale = catalog(kNow - 25h);

  clientRoutingSettings layered;
  ASSERT_FALSE(applyRoutingPresets(layered, {"bank", "work"}, catalog()));
  setManualTrafficPolicy(layered, "exclude_domains", {"mine.example"}, {});
  clientRoutingSettings fresh = layered;
  EXPECT_FALSE(expireStaleCentralDirectPolicy(fresh, kNow, catalog(kNow - 23h)));
  EXPECT_TRUE(expireStaleCentralDirectPolicy(layered, kNow, stale));
  EXPECT_EQ(layered.ExcludeTrafficDomains, (list{"mine.example"}));
  EXPECT_TRUE(layered.ExcludeTrafficApplications.empty());
  EXPECT_EQ(layered.PresetOnlyTrafficDomains, (list{"work.example"}));
  EXPECT_FALSE(expireStaleCentralDirectPolicy(layered, kNow, stale)) << "nothing left to drop";

  // Unlayered with a selection: every exclusion goes, the user's own too.
  clientRoutingSettings unlayered;
  unlayered.RoutingPresetIDs = {"Bank"};
  unlayered.ExcludeTrafficDomains = {"bank.example", "mine.example"};
  unlayered.OnlyTrafficDomains = {"keep.example"};
  unlayered.TrafficDomains = {"old.example"};
  EXPECT_TRUE(expireStaleCentralDirectPolicy(unlayered, kNow, stale));
  EXPECT_EQ(unlayered.RoutingPolicyLayersVersion, 1);
  EXPECT_TRUE(unlayered.ExcludeTrafficDomains.empty());
  EXPECT_EQ(unlayered.ManualOnlyTrafficDomains, (list{"keep.example"}));
  EXPECT_EQ(unlayered.OnlyTrafficDomains, (list{"keep.example"}));
  EXPECT_TRUE(unlayered.TrafficDomains.empty());

  clientRoutingSettings noSelection;
  noSelection.ExcludeTrafficDomains = {"mine.example"};
  EXPECT_FALSE(expireStaleCentralDirectPolicy(noSelection, kNow, stale));
  EXPECT_EQ(noSelection.ExcludeTrafficDomains, (list{"mine.example"}));
}

TEST(RoutingPresetApply, FailClosedWithoutADecidingCatalogue) {
  struct failClosedCase {
    const char* name;
    list tokens, ids;
    bool exclusionsKept;
  };
  const failClosedCase cases[] = {
      {"only_selected tokens", {tok("only_selected", "Work")}, {}, true},
      {"an all_except token", {tok("all_except", "Bank")}, {}, false},
      {"legacy ids", {}, {"Bank"}, false},
  };
  for (const auto& c : cases) {
    clientRoutingSettings s;
    s.RoutingPresetSelections = c.tokens;
    s.RoutingPresetIDs = c.ids;
    s.ExcludeTrafficDomains = {"x.example"};
    s.OnlyTrafficDomains = {"y.example"};
    migrateUnknownCentralPolicyFailClosed(s);
    EXPECT_EQ(s.RoutingPolicyLayersVersion, 1) << c.name;
    EXPECT_EQ(s.ExcludeTrafficDomains.empty(), !c.exclusionsKept) << c.name;
    EXPECT_EQ(s.ManualOnlyTrafficDomains, (list{"y.example"})) << c.name;
  }
}

}  // namespace
}  // namespace tessaline
