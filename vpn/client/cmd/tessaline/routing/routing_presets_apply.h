// Turning a preset selection and its catalogue into the preset layers of
// the traffic policy, layering settings of the older unlayered layout, and
// failing closed when the catalogue behind bypass rules can no longer be
// trusted. Pure operations on a settings value the caller owns.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"
#include "vpn/client/cmd/tessaline/routing/routing_presets_catalog.h"
#include "vpn/client/cmd/tessaline/settings/settings_routing.h"

namespace tessaline {

// Bypass rules ("exclude_domains" preset layer) stay in force only while
// their catalogue was confirmed at most this long ago...
inline constexpr std::chrono::hours kDirectRoutingOfflineLifetime{24};
// ...and at most this far in the future.
inline constexpr std::chrono::minutes kDirectRoutingClockSkew{5};

struct routingPresetPolicies {
  std::vector<std::string> excludeDomains;
  std::vector<std::string> excludeApplications;
  std::vector<std::string> onlyDomains;
  std::vector<std::string> onlyApplications;
};

// The rules the selected presets generate for each traffic mode.
base::Result<routingPresetPolicies> routingPresetGeneratedPolicies(
    const std::vector<std::string>& selection, const routingPresetCatalog& catalog);

// Makes the settings follow the selection (tokens and legacy ids mixed)
// under the catalogue; a failure of the rule normalisers is returned.
base::Error applyRoutingPresets(clientRoutingSettings& settings,
                                const std::vector<std::string>& items,
                                const routingPresetCatalog& catalog);

// True when the settings are layered afterwards; false when this catalogue
// cannot decide which rules came from presets (the settings stay unlayered).
bool migrateRoutingPolicyLayers(clientRoutingSettings& settings,
                                const routingPresetCatalog& catalog);

bool routingPresetCatalogTooOldForDirectPolicy(std::chrono::system_clock::time_point now,
                                               const routingPresetCatalog& catalog);

// Drops bypass rules whose catalogue is too old; true when it changed the settings.
bool expireStaleCentralDirectPolicy(clientRoutingSettings& settings,
                                    std::chrono::system_clock::time_point now,
                                    const routingPresetCatalog& catalog);

// Layers unlayered settings when no catalogue can decide: bypass rules that
// may have come from presets are dropped.
void migrateUnknownCentralPolicyFailClosed(clientRoutingSettings& settings);

}  // namespace tessaline
