// Choosing the routing presets of one preset mode: the check-box list of the
// catalogue's presets for that mode, the selection the boxes make (the other
// mode's tokens untouched), the one-line summary and the modal chooser.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <QPointer>

#include "vpn/client/cmd/tessaline/routing/routing_presets_catalog.h"

class QCheckBox;
class QScrollArea;
class QWidget;

namespace tessaline {

struct routingPresetChecklist {
  routingPresetCatalog catalog;
  // One slot per catalogue preset; empty for a preset of another mode.
  std::vector<QPointer<QCheckBox>> checks;
  QPointer<QScrollArea> root;
  std::string mode;  // "only_selected" or "all_except"
};

// The scroll view to place in a dialog, and its checklist. onChange, when
// set, runs at every change of a box.
std::pair<QWidget*, std::shared_ptr<routingPresetChecklist>> routingPresetChecklistWidget(
    const std::vector<std::string>& selections, std::string_view mode,
    std::function<void()> onChange, const routingPresetCatalog& catalog);

// The checked presets of the list's mode, as the catalogue spells their ids.
std::vector<std::string> selectedIDs(const routingPresetChecklist* list);
void setSelectedIDs(routingPresetChecklist* list, const std::vector<std::string>& selections);
void setVisible(routingPresetChecklist* list, bool visible);

// The selections with the mode's tokens replaced by the given ids' tokens;
// canonical, so legacy ids come back as tokens.
std::vector<std::string> replaceRoutingPresetModeSelection(
    const std::vector<std::string>& selections, std::string_view mode,
    const std::vector<std::string>& ids, const routingPresetCatalog& catalog);

std::string routingPresetModeSelectionSummary(const std::vector<std::string>& selections,
                                              std::string_view mode,
                                              const routingPresetCatalog& catalog);

struct chosenRoutingPresets {
  std::vector<std::string> selections;
  bool accepted = false;
};
// Modal over owner; the caller stores what comes back.
chosenRoutingPresets chooseRoutingPresets(QWidget* owner,
                                          const std::vector<std::string>& selections,
                                          std::string_view mode,
                                          const routingPresetCatalog& catalog);

}  // namespace tessaline
