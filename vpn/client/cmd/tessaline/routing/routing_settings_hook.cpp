// The routing rules the settings store applies, registered when this library
// is loaded (it is linked whole for that).
#include "vpn/client/cmd/tessaline/routing/routing_presets_selection.h"
#include "vpn/client/cmd/tessaline/routing/routing_presets_sync.h"
#include "vpn/client/cmd/tessaline/routing/traffic_policy.h"
#include "vpn/client/cmd/tessaline/settings/settings_routing_hooks.h"

namespace tessaline {
namespace {

[[maybe_unused]] const bool kRegistered = [] {
  registerSettingsRoutingHook({
      .migrateTrafficPolicies = migrateTrafficPolicies,
      .rebuildEffectivePolicies = rebuildEffectiveTrafficPolicies,
      .migrateRoutingPresetSelection = migrateRoutingPresetSelection,
      .routingEqual = routingSettingsEqual,
      .effectiveTrafficMode = effectiveTrafficMode,
  });
  return true;
}();

}  // namespace
}  // namespace tessaline
