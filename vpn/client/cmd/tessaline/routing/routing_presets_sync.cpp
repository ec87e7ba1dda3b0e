#include "vpn/client/cmd/tessaline/routing/routing_presets_sync.h"

#include <set>

#include "base/format.h"
#include "base/strings.h"
#include "vpn/client/cmd/tessaline/routing/routing_presets_apply.h"
#include "vpn/client/cmd/tessaline/routing/routing_presets_cache.h"
#include "vpn/client/cmd/tessaline/routing/routing_presets_selection.h"
#include "vpn/client/cmd/tessaline/routing/traffic_policy.h"

namespace tessaline {
const base::Error& errCachedDirectRoutingExpired() {
  static const base::Error err =
      base::newError("cached central direct-routing policy exceeded its offline safety lifetime");
  return err;
}

std::mutex& routingPresetSyncMu() {
  static std::mutex mu;
  return mu;
}

routingPresetSyncDeps defaultRoutingPresetSyncDeps() {
  return {fetchRoutingPresetCatalog, [] { return std::chrono::system_clock::now(); }};
}

bool routingPresetSettingsConflict(std::string_view openedRevision, std::string_view cachedRevision,
                                   std::string_view baseRevision, bool strict) {
  std::string_view opened = base::trimSpace(openedRevision);
  if (opened != base::trimSpace(cachedRevision)) return true;
  return strict && base::trimSpace(baseRevision) != opened;
}

bool routingPolicyRequiresReconnect(const clientRoutingSettings& before,
                                    const clientRoutingSettings& after) {
  std::string mode = effectiveTrafficMode(before);
  if (mode != effectiveTrafficMode(after)) return true;
  trafficRuleLists a = trafficPolicy(before, mode), b = trafficPolicy(after, mode);
  // Rules match without regard to letter case, so a change of case alone
  // routes nothing differently.
  auto differ = [](const std::vector<std::string>& x, const std::vector<std::string>& y) {
    std::vector<std::string> u = unionTrafficRules(x), v = unionTrafficRules(y);
    if (u.size() != v.size()) return true;
    for (size_t i = 0; i < u.size(); ++i) {
      if (presetLower(u[i]) != presetLower(v[i])) return true;
    }
    return false;
  };
  return differ(a.domains, b.domains) || differ(a.applications, b.applications);
}

void ensureUsableTrafficMode(clientRoutingSettings& s) {
  if (effectiveTrafficMode(s) != "only_domains") return;
  trafficRuleLists rules = trafficPolicy(s, "only_domains");
  if (rules.domains.empty() && rules.applications.empty()) s.TrafficMode = "exclude_domains";
}

void reconcileRoutingPresetModes(clientRoutingSettings& s,
                                 const std::vector<std::string>& previousSelection,
                                 const std::vector<std::string>& newSelection,
                                 const routingPresetCatalog& appliedCatalog,
                                 const routingPresetCatalog& newCatalog) {
  std::set<std::string> oldModes = selectedRoutingPresetModes(previousSelection, appliedCatalog);
  std::set<std::string> newModes = selectedRoutingPresetModes(newSelection, newCatalog);
  for (const std::string& mode : oldModes) {
    if (!newModes.contains(mode)) {
      setPresetTrafficPolicy(s, trafficModeForRoutingPresetMode(mode), {}, {});
    }
  }
  if (newSelection.empty() && !previousSelection.empty() && oldModes.empty()) {
    setPresetTrafficPolicy(s, effectiveTrafficMode(s), {}, {});
  }
  ensureUsableTrafficMode(s);
}

routingPresetSyncResult syncSelectedRoutingPresetWith(const routingPresetSyncDeps& deps,
                                                      const std::string& gateway,
                                                      const std::string& fingerprint,
                                                      const std::string& token,
                                                      const clientSettings& settings) {
  std::lock_guard syncLock(routingPresetSyncMu());

  clientSettings baseSettings = settings;
  clientSettings working = settings;
  bool reloaded = false;
  {
    std::lock_guard settingsLock(settingsMu());
    loadedSettings stored = loadClientSettingsUnlocked();
    if (stored.found && !routingSettingsEqual(stored.settings, settings)) {
      working = mergeRoutingSettings(settings, stored.settings);
      baseSettings = working;
      reloaded = true;
    }
  }

  migrateRoutingPresetSelection(static_cast<clientRoutingSettings&>(working));
  routingPresetCatalog applied =
      loadRoutingPresetCatalogForRevision(working.RoutingCatalogRevision);
  bool layered = migrateRoutingPolicyLayers(working, applied);

  routingPresetFetchResult fetched = deps.fetch(gateway, fingerprint, token);
  base::Error fetchErr = fetched.err;
  if (!fetchErr && !fetched.validated) {
    fetchErr = base::newError("routing preset catalogue was not revalidated");
  }
  const routingPresetCatalog& catalog = fetched.catalog;

  if (fetchErr) {
    bool expired = expireStaleCentralDirectPolicy(working, deps.now(), applied);
    if (!expired) return {baseSettings, catalog, false, fetchErr};
    auto stored = mergeAndSaveRoutingSettings(baseSettings, working);
    if (stored.ok()) {
      return {*stored, catalog, true, base::join(fetchErr, errCachedDirectRoutingExpired())};
    }
    bool refused = base::is(stored.error(), errRoutingPresetCatalogueChanged());
    return {stored.hasValue() ? *stored : working, catalog, refused,
            base::join(fetchErr, errCachedDirectRoutingExpired(), stored.error())};
  }

  if (!layered) {
    bool tried = false, migrated = false;
    if (base::trimmed(working.RoutingCatalogRevision) == base::trimmed(catalog.Revision)) {
      tried = true;
      migrated = migrateRoutingPolicyLayers(working, catalog);
    }
    if (!tried || !migrated) {
      migrateUnknownCentralPolicyFailClosed(working);
    }
  }

  std::vector<std::string> previous =
      normalizeRoutingPresetSelectionTokens(working.RoutingPresetSelections);
  if (working.RoutingPresetSelectionVersion < 2 && previous.empty())
    previous = working.RoutingPresetIDs;
  std::vector<std::string> next = canonicalRoutingPresetSelectionInput(previous, catalog);

  std::string before = encodeClientSettings(working);
  setScopedRoutingPresetSelections(working, next, catalog);

  if (previous.empty() && next.empty()) {
    if (encodeClientSettings(working) == before) return {working, catalog, reloaded, {}};
    auto stored = mergeAndSaveRoutingSettings(baseSettings, working);
    return {stored.hasValue() ? *stored : working, catalog, stored.ok(), stored.error()};
  }

  bool changed = true;
  if (previous.size() != next.size()) {
    working.RoutingCatalogRevision = base::trimmed(catalog.Revision);
  }
  if (previous.size() == next.size() || !next.empty()) {
    if (base::Error err = applyRoutingPresets(working, next, catalog)) {
      return {working, catalog, false, err};
    }
  }
  reconcileRoutingPresetModes(working, previous, next, applied, catalog);
  if (previous.size() == next.size()) changed = reloaded || encodeClientSettings(working) != before;

  auto stored = mergeAndSaveRoutingSettings(baseSettings, working);
  if (!stored.ok()) {
    if (base::is(stored.error(), errRoutingPresetCatalogueChanged())) {
      return {stored.hasValue() ? *stored : working, catalog, true, stored.error()};
    }
    return {working, catalog, false, stored.error()};
  }
  (void)markRoutingPresetCatalogApplied(catalog);  // a failure only costs a later lookup
  return {*stored, catalog, changed, {}};
}

routingPresetSyncResult syncSelectedRoutingPreset(const std::string& gateway,
                                                  const std::string& fingerprint,
                                                  const std::string& token,
                                                  const clientSettings& settings) {
  return syncSelectedRoutingPresetWith(defaultRoutingPresetSyncDeps(), gateway, fingerprint, token,
                                       settings);
}

base::Error saveClientSettingsWithRoutingGuard(std::string_view openedRevision, bool strict,
                                               const clientSettings& next,
                                               const clientSettings& baseSettings) {
  std::lock_guard catalogLock(routingPresetCatalogMu());
  auto path = routingPresetCachePath();
  if (!path.ok()) return path.error();
  routingPresetCatalog cached = loadRoutingPresetCatalogFile(*path).catalog;
  if (routingPresetSettingsConflict(openedRevision, cached.Revision,
                                    baseSettings.RoutingCatalogRevision, strict)) {
    return errRoutingPresetCatalogueChanged();
  }
  {
    std::lock_guard settingsLock(settingsMu());
    loadedSettings stored = loadClientSettingsUnlocked();
    if (stored.found && !routingSettingsEqual(stored.settings, baseSettings)) {
      return errRoutingPresetCatalogueChanged();
    }
    if (base::Error err = saveClientSettingsUnlocked(next)) return err;
  }
  // Only a catalogue the saved rules were generated from may become the
  // applied one; an empty or other catalogue would hide the real origin.
  if (routingPresetCatalogAvailable(cached) &&
      base::trimmed(cached.Revision) == base::trimmed(next.RoutingCatalogRevision)) {
    try {
      (void)writeRoutingPresetCatalogFile(*path + ".applied", encodeRoutingPresetCatalog(cached));
    } catch (const std::exception&) {
    }
  }
  return {};
}

}  // namespace tessaline
