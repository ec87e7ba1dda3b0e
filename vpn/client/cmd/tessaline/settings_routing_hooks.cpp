#include "vpn/client/cmd/tessaline/settings_routing_hooks.h"

#include "vpn/client/cmd/tessaline/routing_presets_selection.h"
#include "vpn/client/cmd/tessaline/routing_presets_sync.h"
#include "vpn/client/cmd/tessaline/traffic_policy.h"

namespace tessaline {

void settingsMigrateTrafficPolicies(clientSettings& s) {
  migrateTrafficPolicies(static_cast<clientRoutingSettings&>(s));
}

void settingsRebuildEffectivePolicies(clientSettings& s) {
  rebuildEffectiveTrafficPolicies(static_cast<clientRoutingSettings&>(s));
}

void settingsMigrateRoutingPresetSelection(clientSettings& s) {
  migrateRoutingPresetSelection(static_cast<clientRoutingSettings&>(s));
}

bool settingsRoutingEqual(const clientSettings& a, const clientSettings& b) {
  return routingSettingsEqual(a, b);
}

}  // namespace tessaline
