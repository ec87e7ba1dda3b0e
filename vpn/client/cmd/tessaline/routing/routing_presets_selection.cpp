#include "vpn/client/cmd/tessaline/routing/routing_presets_selection.h"

#include "base/strings.h"

namespace tessaline {
namespace {

void splitItems(const std::vector<std::string>& items, std::vector<std::string>& tokens,
                std::vector<std::string>& legacy) {
  for (const std::string& item : items) {
    (parseRoutingPresetSelectionToken(item).ok ? tokens : legacy).push_back(item);
  }
}

}  // namespace

std::vector<std::string> canonicalRoutingPresetSelections(const std::vector<std::string>& tokens,
                                                          const std::vector<std::string>& legacyIDs,
                                                          const routingPresetCatalog& catalog) {
  std::set<std::string> onlySelected, allExcept;
  auto setOf = [&](std::string_view mode) -> std::set<std::string>* {
    if (mode == kPresetModeOnlySelected) return &onlySelected;
    if (mode == kPresetModeAllExcept) return &allExcept;
    return nullptr;
  };
  for (const std::string& t : normalizeRoutingPresetSelectionTokens(tokens)) {
    parsedRoutingPresetToken p = parseRoutingPresetSelectionToken(t);
    setOf(p.mode)->insert(presetLower(p.id));
  }
  for (const std::string& raw : legacyIDs) {
    std::string id = base::trimmed(raw);
    if (id.empty()) continue;
    auto preset = routingPresetByID(id, catalog);
    if (!preset) continue;
    for (const std::string& mode : preset->routingModes()) {
      if (auto* set = setOf(mode)) set->insert(presetLower(preset->ID));
    }
  }
  std::vector<std::string> out;
  for (std::string_view mode : {kPresetModeOnlySelected, kPresetModeAllExcept}) {
    const std::set<std::string>& chosen = *setOf(mode);
    for (const routingPreset& p : catalog.Presets) {
      if (p.supportsMode(mode) && chosen.contains(presetLower(p.ID))) {
        out.push_back(routingPresetSelectionToken(mode, p.ID));
      }
    }
  }
  return out;
}

std::vector<std::string> canonicalRoutingPresetSelectionInput(const std::vector<std::string>& items,
                                                              const routingPresetCatalog& catalog) {
  std::vector<std::string> tokens, legacy;
  splitItems(items, tokens, legacy);
  return canonicalRoutingPresetSelections(tokens, legacy, catalog);
}

std::vector<std::string> scopedRoutingPresetSelections(const clientRoutingSettings& s,
                                                       const routingPresetCatalog& catalog) {
  if (s.RoutingPresetSelectionVersion >= 2 || !s.RoutingPresetSelections.empty()) {
    return canonicalRoutingPresetSelections(s.RoutingPresetSelections, {}, catalog);
  }
  std::vector<std::string> legacy = s.RoutingPresetIDs;
  if (legacy.empty() && !base::trimSpace(s.RoutingPresetID).empty()) legacy = {s.RoutingPresetID};
  return canonicalRoutingPresetSelections({}, legacy, catalog);
}

void setScopedRoutingPresetSelections(clientRoutingSettings& s,
                                      const std::vector<std::string>& tokens,
                                      const routingPresetCatalog& catalog) {
  std::vector<std::string> wellFormed, ignored;
  splitItems(tokens, wellFormed, ignored);
  s.RoutingPresetSelections = canonicalRoutingPresetSelections(wellFormed, {}, catalog);
  s.RoutingPresetSelectionVersion = 2;
  s.RoutingPresetID.clear();
  std::set<std::string> named;
  for (const std::string& t : s.RoutingPresetSelections) {
    named.insert(presetLower(parseRoutingPresetSelectionToken(t).id));
  }
  std::vector<std::string> ids;
  for (const routingPreset& p : catalog.Presets) {
    if (named.erase(presetLower(p.ID)) > 0) ids.push_back(p.ID);
  }
  s.RoutingPresetIDs = std::move(ids);
}

std::vector<std::string> routingPresetSelectionsForSettingsUI(const clientRoutingSettings& s,
                                                              const routingPresetCatalog& catalog) {
  if (routingPresetCatalogAvailable(catalog)) return scopedRoutingPresetSelections(s, catalog);
  if (s.RoutingPresetSelectionVersion >= 2 || !s.RoutingPresetSelections.empty()) {
    return normalizeRoutingPresetSelectionTokens(s.RoutingPresetSelections);
  }
  return s.RoutingPresetIDs;
}

routingPresetModeSelection routingPresetSelectionsForMode(const std::vector<std::string>& items,
                                                          std::string_view presetMode,
                                                          const routingPresetCatalog& catalog) {
  std::set<std::string> chosen;
  for (const std::string& t : canonicalRoutingPresetSelectionInput(items, catalog)) {
    parsedRoutingPresetToken p = parseRoutingPresetSelectionToken(t);
    if (p.mode == presetMode) chosen.insert(presetLower(p.id));
  }
  routingPresetModeSelection out;
  for (const routingPreset& p : catalog.Presets) {
    if (p.supportsMode(presetMode) && chosen.contains(presetLower(p.ID))) {
      out.ids.push_back(p.ID);
      out.presets.push_back(p);
    }
  }
  return out;
}

std::set<std::string> selectedRoutingPresetModes(const std::vector<std::string>& items,
                                                 const routingPresetCatalog& catalog) {
  std::set<std::string> modes;
  std::vector<std::string> tokens, legacy;
  splitItems(items, tokens, legacy);
  for (const std::string& t : tokens) modes.insert(parseRoutingPresetSelectionToken(t).mode);
  for (const std::string& t : canonicalRoutingPresetSelections({}, legacy, catalog)) {
    modes.insert(parseRoutingPresetSelectionToken(t).mode);
  }
  return modes;
}

}  // namespace tessaline
