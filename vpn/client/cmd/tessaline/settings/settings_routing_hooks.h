// Where the settings store applies the routing rules to the routing part of
// clientSettings. The rules belong to the routing code, which registers them
// here when it is linked in; the store never includes the routing code.
#pragma once

#include <string>

#include "vpn/client/cmd/tessaline/settings/settings_routing.h"

namespace tessaline {

struct settingsRoutingHook {
  // Older single-mode lists into the current mode's effective lists (load and
  // save).
  void (*migrateTrafficPolicies)(clientRoutingSettings&) = nullptr;
  // Effective lists rebuilt from the layers of a layered record.
  void (*rebuildEffectivePolicies)(clientRoutingSettings&) = nullptr;
  // The single id folded into the id list, ids and selection tokens cleaned.
  void (*migrateRoutingPresetSelection)(clientRoutingSettings&) = nullptr;
  // Whether two records have the same routing part (for the compare-and-save).
  bool (*routingEqual)(const clientRoutingSettings&, const clientRoutingSettings&) = nullptr;
  std::string (*effectiveTrafficMode)(const clientRoutingSettings&) = nullptr;
};

// Every slot must be filled; registered once, before the store is used.
void registerSettingsRoutingHook(const settingsRoutingHook& hook);
// The registered hook; aborts when none is, as the store would lose data.
const settingsRoutingHook& settingsRouting();

}  // namespace tessaline
