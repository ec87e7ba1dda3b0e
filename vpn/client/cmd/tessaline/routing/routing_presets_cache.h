// The routing preset catalogue on disk: the current cache
// ("routing-presets.json"), the catalogue the saved settings were generated
// from (".applied"), the bytes of the cache before its last change of
// identity (".previous"), the history of replaced catalogues
// (".history.json", at most 32, one per revision) and the lookup of a
// catalogue by revision. One process-wide lock serialises every access.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "vpn/client/cmd/tessaline/routing/routing_presets_catalog.h"

namespace tessaline {

inline constexpr size_t kRoutingPresetCatalogFileLimit = 263168;
inline constexpr size_t kRoutingPresetHistoryLimit = 32;

// The catalogue lock. Taken before the settings lock whenever both are held.
std::mutex& routingPresetCatalogMu();

// appDataDir joined with "routing-presets.json"; companions append a suffix.
base::Result<std::string> routingPresetCachePath();

// The rest runs with the catalogue lock held by the caller.

// One catalogue file read (at most the file limit), decoded and validated,
// or why it cannot be used. A zero validated_at stays zero: a catalogue the
// service never confirmed must not look fresh.
base::Result<routingPresetCatalog> readRoutingPresetCatalogFile(const std::string& path);
struct loadedRoutingPresetCatalog {
  routingPresetCatalog catalog;  // empty unless ok
  bool ok = false;
};
loadedRoutingPresetCatalog loadRoutingPresetCatalogFile(const std::string& path);

struct loadedRoutingPresetHistory {
  std::vector<routingPresetCatalog> catalogs;  // oldest first
  bool ok = false;
};
// The whole history, or not ok when any entry fails validation or has no revision.
base::Result<std::vector<routingPresetCatalog>> readRoutingPresetCatalogHistory(
    const std::string& cachePath);
loadedRoutingPresetHistory loadRoutingPresetCatalogHistory(const std::string& cachePath);
// Appends the catalogue (replacing an entry of the same revision), keeps the last 32.
base::Error archiveRoutingPresetCatalog(const std::string& cachePath,
                                        const routingPresetCatalog& catalog);
// The older one-file-per-revision layout: "<cache>.history-<24 hex digits>".
std::string routingPresetCatalogHistoryPath(const std::string& cachePath,
                                            std::string_view revision);
// Through "<path>.tmp", flushed, renamed over path.
base::Error writeRoutingPresetCatalogFile(const std::string& path, const std::string& bytes);

// These take the catalogue lock themselves.

// The current cache; the empty catalogue when it cannot be used.
routingPresetCatalog loadRoutingPresetCatalog();
// The stored catalogue of that revision (cache, ".applied", ".previous",
// history newest first, older layout), or the empty catalogue; a blank
// revision gives the current cache.
routingPresetCatalog loadRoutingPresetCatalogForRevision(std::string_view revision);
// Makes the catalogue the current cache; a replaced catalogue of another
// identity goes to the history (when it has a revision) and ".previous".
base::Error saveRoutingPresetCatalog(const routingPresetCatalog& catalog);
// Records the catalogue in ".applied" unless that already has its identity.
base::Error markRoutingPresetCatalogApplied(const routingPresetCatalog& catalog);

}  // namespace tessaline
