// Routing preset selections: the token "mode\x1Fid" per chosen preset and
// mode, the older bare ids that select a preset in every mode it serves,
// and the canonical form every writer of a selection produces (only
// presets of the catalogue that serve the mode, "only_selected" first, in
// catalogue order). Pure computations on values.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vpn/client/cmd/tessaline/routing/routing_presets_catalog.h"
#include "vpn/client/cmd/tessaline/settings/settings_routing.h"
#include "vpn/client/cmd/tessaline/settings/settings_routing_rules.h"

namespace tessaline {

std::vector<std::string> canonicalRoutingPresetSelections(const std::vector<std::string>& tokens,
                                                          const std::vector<std::string>& legacyIDs,
                                                          const routingPresetCatalog& catalog);
// Items that are well-formed tokens stay tokens; the others are legacy ids.
std::vector<std::string> canonicalRoutingPresetSelectionInput(const std::vector<std::string>& items,
                                                              const routingPresetCatalog& catalog);

// The canonical selection the settings make.
std::vector<std::string> scopedRoutingPresetSelections(const clientRoutingSettings& settings,
                                                       const routingPresetCatalog& catalog);
// Stores a selection: canonical tokens alone, version 2, the ids in step.
void setScopedRoutingPresetSelections(clientRoutingSettings& settings,
                                      const std::vector<std::string>& tokens,
                                      const routingPresetCatalog& catalog);

// What the settings dialogs start from; without a catalogue nothing is
// dropped for naming a preset that cannot be looked up.
std::vector<std::string> routingPresetSelectionsForSettingsUI(const clientRoutingSettings& settings,
                                                              const routingPresetCatalog& catalog);

struct routingPresetModeSelection {
  std::vector<std::string> ids;        // as the catalogue spells them
  std::vector<routingPreset> presets;  // in catalogue order
};
routingPresetModeSelection routingPresetSelectionsForMode(const std::vector<std::string>& items,
                                                          std::string_view presetMode,
                                                          const routingPresetCatalog& catalog);

// Modes of the well-formed tokens (known to the catalogue or not) and of
// the canonical tokens the other items yield as legacy ids.
std::set<std::string> selectedRoutingPresetModes(const std::vector<std::string>& items,
                                                 const routingPresetCatalog& catalog);

}  // namespace tessaline
