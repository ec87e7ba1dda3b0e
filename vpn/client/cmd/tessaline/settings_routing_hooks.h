// Where the settings store applies the routing rules to the routing part of
// clientSettings. The rules themselves belong to the routing code; these
// hooks are the store's only way in, so the routing code can change what
// they call without touching the store.
#pragma once

#include "vpn/client/cmd/tessaline/settings.h"

namespace tessaline {

// Older single-mode lists into the current mode's effective lists (load and
// save).
void settingsMigrateTrafficPolicies(clientSettings& settings);

// Effective lists rebuilt from the layers of a layered record.
void settingsRebuildEffectivePolicies(clientSettings& settings);

// The single id folded into the id list, ids and selection tokens cleaned.
void settingsMigrateRoutingPresetSelection(clientSettings& settings);

// Whether two records have the same routing part (for the compare-and-save).
bool settingsRoutingEqual(const clientSettings& a, const clientSettings& b);

}  // namespace tessaline
