#include "vpn/client/cmd/tessaline/routing/routing_presets_apply.h"

#include "base/strings.h"
#include "vpn/client/cmd/tessaline/routing/routing_presets_selection.h"
#include "vpn/client/cmd/tessaline/routing/traffic_policy.h"
#include "vpn/client/cmd/tessaline/routing/traffic_rules.h"

namespace tessaline {
namespace {

bool hasStoredSelection(const clientRoutingSettings& s) {
  return !s.RoutingPresetIDs.empty() || !s.RoutingPresetSelections.empty();
}

// For unlayered settings whose bypass rules cannot be told apart from preset rules.
void failClosedLayering(clientRoutingSettings& s) {
  s.ManualExcludeTrafficDomains.clear();
  s.ManualExcludeTrafficApplications.clear();
  s.ManualOnlyTrafficDomains = s.OnlyTrafficDomains;
  s.ManualOnlyTrafficApplications = s.OnlyTrafficApplications;
  s.PresetExcludeTrafficDomains.clear();
  s.PresetExcludeTrafficApplications.clear();
  s.PresetOnlyTrafficDomains.clear();
  s.PresetOnlyTrafficApplications.clear();
  s.RoutingPolicyLayersVersion = 1;
  s.TrafficDomains.clear();
  s.TrafficApplications.clear();
  rebuildEffectiveTrafficPolicies(s);
}

}  // namespace

base::Result<routingPresetPolicies> routingPresetGeneratedPolicies(
    const std::vector<std::string>& selection, const routingPresetCatalog& catalog) {
  std::vector<std::string> groupDomains[2], groupApps[2];  // [0] all_except, [1] only_selected
  std::string_view modes[2] = {kPresetModeAllExcept, kPresetModeOnlySelected};
  for (int g = 0; g < 2; ++g) {
    for (const routingPreset& p :
         routingPresetSelectionsForMode(selection, modes[g], catalog).presets) {
      groupDomains[g].insert(groupDomains[g].end(), p.Domains.begin(), p.Domains.end());
      groupApps[g].insert(groupApps[g].end(), p.WindowsApplications.begin(),
                          p.WindowsApplications.end());
    }
  }
  routingPresetPolicies out;
  auto excludeDomains = parseTrafficDomains(base::joinStrings(groupDomains[0], "\n"));
  if (!excludeDomains.ok()) return excludeDomains.error();
  auto onlyDomains = parseTrafficDomains(base::joinStrings(groupDomains[1], "\n"));
  if (!onlyDomains.ok()) return onlyDomains.error();
  auto excludeApps = normalizeTrafficApplications(groupApps[0]);
  if (!excludeApps.ok()) return excludeApps.error();
  auto onlyApps = normalizeTrafficApplications(groupApps[1]);
  if (!onlyApps.ok()) return onlyApps.error();
  out.excludeDomains = std::move(*excludeDomains);
  out.onlyDomains = std::move(*onlyDomains);
  out.excludeApplications = std::move(*excludeApps);
  out.onlyApplications = std::move(*onlyApps);
  return out;
}

base::Error applyRoutingPresets(clientRoutingSettings& s, const std::vector<std::string>& items,
                                const routingPresetCatalog& catalog) {
  migrateRoutingPolicyLayers(s, catalog);
  s.RoutingCatalogRevision = std::string(base::trimSpace(catalog.Revision));
  std::vector<std::string> selection = canonicalRoutingPresetSelectionInput(items, catalog);
  auto generated = routingPresetGeneratedPolicies(selection, catalog);
  if (!generated.ok()) return generated.error();
  setPresetTrafficPolicy(s, "exclude_domains", generated->excludeDomains,
                         generated->excludeApplications);
  setPresetTrafficPolicy(s, "only_domains", generated->onlyDomains, generated->onlyApplications);
  s.TrafficMode = normalizeTrafficMode(s.TrafficMode);
  setScopedRoutingPresetSelections(s, selection, catalog);
  return {};
}

bool migrateRoutingPolicyLayers(clientRoutingSettings& s, const routingPresetCatalog& catalog) {
  if (routingPolicyLayered(s)) {
    rebuildEffectiveTrafficPolicies(s);
    return true;
  }
  migrateTrafficPolicies(s);
  migrateRoutingPresetSelection(s);
  std::vector<std::string> selection = scopedRoutingPresetSelections(s, catalog);
  if (!hasStoredSelection(s)) {
    // No preset was ever selected: every rule is the user's own.
    ensureRoutingPolicyLayersForManualEdit(s);
    return true;
  }
  if (!routingPresetCatalogAvailable(catalog)) return false;
  std::string_view revision = base::trimSpace(s.RoutingCatalogRevision);
  if (!revision.empty() && revision != base::trimSpace(catalog.Revision)) return false;
  auto generated = routingPresetGeneratedPolicies(selection, catalog);
  if (!generated.ok()) return false;
  s.ManualExcludeTrafficDomains =
      subtractTrafficRules(s.ExcludeTrafficDomains, generated->excludeDomains);
  s.ManualExcludeTrafficApplications =
      subtractTrafficRules(s.ExcludeTrafficApplications, generated->excludeApplications);
  s.ManualOnlyTrafficDomains = subtractTrafficRules(s.OnlyTrafficDomains, generated->onlyDomains);
  s.ManualOnlyTrafficApplications =
      subtractTrafficRules(s.OnlyTrafficApplications, generated->onlyApplications);
  s.PresetExcludeTrafficDomains = generated->excludeDomains;
  s.PresetExcludeTrafficApplications = generated->excludeApplications;
  s.PresetOnlyTrafficDomains = generated->onlyDomains;
  s.PresetOnlyTrafficApplications = generated->onlyApplications;
  s.RoutingPolicyLayersVersion = 1;
  rebuildEffectiveTrafficPolicies(s);
  return true;
}

bool routingPresetCatalogTooOldForDirectPolicy(std::chrono::system_clock::time_point now,
                                               const routingPresetCatalog& catalog) {
  if (catalog.ValidatedAt.isZero()) return true;
  std::chrono::nanoseconds age = presetTimeSince(now, catalog.ValidatedAt);
  return age > kDirectRoutingOfflineLifetime ||
         age < -std::chrono::nanoseconds(kDirectRoutingClockSkew);
}

bool expireStaleCentralDirectPolicy(clientRoutingSettings& s,
                                    std::chrono::system_clock::time_point now,
                                    const routingPresetCatalog& catalog) {
  if (!routingPresetCatalogTooOldForDirectPolicy(now, catalog)) return false;
  if (routingPolicyLayered(s)) {
    if (s.PresetExcludeTrafficDomains.empty() && s.PresetExcludeTrafficApplications.empty()) {
      return false;
    }
    setPresetTrafficPolicy(s, "exclude_domains", {}, {});
    return true;
  }
  migrateTrafficPolicies(s);
  migrateRoutingPresetSelection(s);
  if (!hasStoredSelection(s) ||
      (s.ExcludeTrafficDomains.empty() && s.ExcludeTrafficApplications.empty())) {
    return false;
  }
  failClosedLayering(s);
  return true;
}

void migrateUnknownCentralPolicyFailClosed(clientRoutingSettings& s) {
  migrateTrafficPolicies(s);
  migrateRoutingPresetSelection(s);
  bool bypassMayBePresets = s.RoutingPresetSelectionVersion < 2 && !s.RoutingPresetIDs.empty();
  for (const std::string& t : s.RoutingPresetSelections) {
    if (parseRoutingPresetSelectionToken(t).mode == kPresetModeAllExcept) bypassMayBePresets = true;
  }
  if (bypassMayBePresets) {
    failClosedLayering(s);
  } else {
    ensureRoutingPolicyLayersForManualEdit(s);
  }
}

}  // namespace tessaline
