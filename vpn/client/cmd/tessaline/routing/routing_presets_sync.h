// The two writers of the stored routing settings: the synchronisation after
// sign-in and with every account refresh (revalidates the catalogue and
// regenerates the preset rules of the selection), and the guarded save of
// the settings dialogs. Both save by compare-and-save. Lock order: the
// synchronisation lock, the catalogue lock, the settings lock.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "vpn/client/cmd/tessaline/routing/routing_presets_catalog.h"
#include "vpn/client/cmd/tessaline/routing/routing_presets_fetch.h"
#include "vpn/client/cmd/tessaline/settings/settings.h"
#include "vpn/client/cmd/tessaline/settings/settings_routing.h"
#include "vpn/client/cmd/tessaline/settings/settings_routing_rules.h"

namespace tessaline {

// The synchronisation failed to revalidate the catalogue and dropped bypass
// rules that had outlived the offline lifetime.
const base::Error& errCachedDirectRoutingExpired();

// Held for the whole of one synchronisation, before the other two locks.
std::mutex& routingPresetSyncMu();

struct routingPresetSyncResult {
  clientSettings settings;
  routingPresetCatalog catalog;  // the one the client now holds
  bool changed = false;          // settings carry a routing part to adopt
  base::Error err;
};

// Replaceable parts of the synchronisation.
struct routingPresetSyncDeps {
  std::function<routingPresetFetchResult(const std::string& gateway, const std::string& fingerprint,
                                         const std::string& token)>
      fetch;
  routingPresetClock now;
};
routingPresetSyncDeps defaultRoutingPresetSyncDeps();

routingPresetSyncResult syncSelectedRoutingPresetWith(const routingPresetSyncDeps& deps,
                                                      const std::string& gateway,
                                                      const std::string& fingerprint,
                                                      const std::string& token,
                                                      const clientSettings& settings);
routingPresetSyncResult syncSelectedRoutingPreset(const std::string& gateway,
                                                  const std::string& fingerprint,
                                                  const std::string& token,
                                                  const clientSettings& settings);

// Stores next when the catalogue still has the opened revision and the
// stored routing part still equals baseSettings's; errRoutingPresetCatalogueChanged
// otherwise.
base::Error saveClientSettingsWithRoutingGuard(std::string_view openedRevision, bool strict,
                                               const clientSettings& next,
                                               const clientSettings& baseSettings);

bool routingPresetSettingsConflict(std::string_view openedRevision, std::string_view cachedRevision,
                                   std::string_view baseRevision, bool strict);

// Whether the worker must reconnect: the mode or the effective rules
// (case-insensitive, order ignored) of that mode changed.
bool routingPolicyRequiresReconnect(const clientRoutingSettings& before,
                                    const clientRoutingSettings& after);

// Clean-up after a selection changed: preset layers of modes no longer
// selected are emptied, and an empty "only_domains" policy falls back.
void reconcileRoutingPresetModes(clientRoutingSettings& settings,
                                 const std::vector<std::string>& previousSelection,
                                 const std::vector<std::string>& newSelection,
                                 const routingPresetCatalog& appliedCatalog,
                                 const routingPresetCatalog& newCatalog);
void ensureUsableTrafficMode(clientRoutingSettings& settings);

}  // namespace tessaline
