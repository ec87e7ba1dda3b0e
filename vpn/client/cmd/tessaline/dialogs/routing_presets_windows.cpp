/*
 * Shows the catalogue's presets of one mode as check boxes and turns the ticks back into selection
 * tokens. The checklist keeps its own catalogue copy and a box slot per preset, matched by index,
 * which the readers and setters walk together. Ids are compared in the form presetLower gives,
 * while results carry the catalogue's spelling. The modal chooser builds a checklist, reads it
 * when the user applies, and merges the ids into the caller's selections without touching the
 * other mode's tokens.
 */
#include "vpn/client/cmd/tessaline/dialogs/routing_presets_windows.h"

#include <algorithm>
#include <set>

#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "base/format.h"
#include "base/strings.h"
#include "vpn/client/cmd/tessaline/dialogs/dialog_theme_windows.h"
#include "vpn/client/cmd/tessaline/dialogs/dialog_widgets_windows.h"
#include "vpn/client/cmd/tessaline/routing/routing_presets_selection.h"
#include "vpn/client/cmd/tessaline/ui/widget_style_windows.h"

namespace tessaline {
namespace {

// Reduces the mode's selected ids to trimmed, lower-cased keys, so spelling differences and
// duplicates do not matter when the boxes are matched.
std::set<std::string> selectedLowerIDs(const std::vector<std::string>& selections,
                                       std::string_view mode, const routingPresetCatalog& catalog) {
  std::set<std::string> out;
  for (const std::string& id : routingPresetSelectionsForMode(selections, mode, catalog).ids) {
    out.insert(presetLower(base::trimSpace(id)));
  }
  return out;
}

// Grows by 28 per box within fixed bounds: no boxes give 48, raised to 82; three give 132; five
// give 188, cut to 180, and the scroll area takes over.
int checklistMinimumHeight(int boxes) {
  return std::clamp(48 + 28 * boxes, 82, 180);
}

}  // namespace

std::pair<QWidget*, std::shared_ptr<routingPresetChecklist>> routingPresetChecklistWidget(
    const std::vector<std::string>& selections, std::string_view mode,
    std::function<void()> onChange, const routingPresetCatalog& catalog) {
  std::set<std::string> selected = selectedLowerIDs(selections, mode, catalog);
  auto list = std::make_shared<routingPresetChecklist>();
  // A copy, so the indexes into checks stay right whatever becomes of the caller's catalogue.
  list->catalog = catalog;
  // Sized for the whole catalogue, not just this mode; the slots of skipped presets stay null, so
  // checks[i] belongs to Presets[i].
  list->checks.resize(catalog.Presets.size());
  list->mode = std::string(mode);

  auto* inner = new QWidget;
  paintBackground(inner, inputColor);
  auto* layout = new QVBoxLayout(inner);
  layout->setContentsMargins(10, 8, 10, 8);
  layout->setSpacing(5);
  layout->setAlignment(Qt::AlignTop | Qt::AlignLeft);
  int boxes = 0;
  for (size_t i = 0; i < catalog.Presets.size(); ++i) {
    const routingPreset& preset = catalog.Presets[i];
    if (!preset.supportsMode(mode)) continue;
    QCheckBox* box = dialogCheckBox(preset.Name);
    // Ticked before the signal is connected, so filling the list does not call onChange.
    box->setChecked(selected.contains(presetLower(preset.ID)));
    if (onChange) QObject::connect(box, &QCheckBox::toggled, box, [onChange] { onChange(); });
    list->checks[i] = box;
    layout->addWidget(box);
    ++boxes;
  }
  if (boxes == 0) layout->addWidget(mutedLabel("Для этого режима нет опубликованных пресетов"));
  layout->addSpacerItem(new QSpacerItem(0, 0, QSizePolicy::Expanding, QSizePolicy::Minimum));

  // Has no parent yet: the caller must place it in a layout, which then owns it together with the
  // boxes.
  auto* scroll = new QScrollArea;
  scroll->setWidget(inner);
  // Lets the inner widget follow the viewport's width, needed because there is no horizontal
  // scroll bar.
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setFrameShape(QFrame::NoFrame);
  paintBackground(scroll->viewport(), inputColor);
  scroll->setMinimumHeight(checklistMinimumHeight(boxes));
  list->root = scroll;
  return {scroll, list};
}

// Gives the ids in catalogue order, not in the order of the clicks. A null list gives an empty
// result, and so does a list whose boxes have been destroyed, because their pointers are then
// null.
std::vector<std::string> selectedIDs(const routingPresetChecklist* list) {
  std::vector<std::string> out;
  if (!list) return out;
  for (size_t i = 0; i < list->checks.size() && i < list->catalog.Presets.size(); ++i) {
    const routingPreset& preset = list->catalog.Presets[i];
    QCheckBox* box = list->checks[i];
    if (box && preset.supportsMode(list->mode) && box->isChecked()) out.push_back(preset.ID);
  }
  return out;
}

// Ticks the boxes named by the selections and clears the others of the mode. Each box that changes
// emits toggled, so an onChange given at creation runs once per changed box.
void setSelectedIDs(routingPresetChecklist* list, const std::vector<std::string>& selections) {
  if (!list) return;
  std::set<std::string> selected = selectedLowerIDs(selections, list->mode, list->catalog);
  for (size_t i = 0; i < list->checks.size() && i < list->catalog.Presets.size(); ++i) {
    const routingPreset& preset = list->catalog.Presets[i];
    QCheckBox* box = list->checks[i];
    if (!box || !preset.supportsMode(list->mode)) continue;
    bool want = selected.contains(presetLower(preset.ID));
    if (box->isChecked() != want) box->setChecked(want);
  }
}

void setVisible(routingPresetChecklist* list, bool visible) {
  if (list && list->root) list->root->setVisible(visible);
}

// Rebuilds the selections in three steps: keep the other mode's tokens, add one for each chosen
// preset, make the whole canonical. With X selected in all_except and Y in only_selected,
// replacing only_selected by Z keeps X, drops Y and adds Z.
std::vector<std::string> replaceRoutingPresetModeSelection(
    const std::vector<std::string>& selections, std::string_view mode,
    const std::vector<std::string>& ids, const routingPresetCatalog& catalog) {
  std::set<std::string> chosen;
  for (const std::string& id : ids) chosen.insert(presetLower(base::trimSpace(id)));
  std::vector<std::string> kept;
  // Made canonical first, so that legacy ids have become tokens whose mode can be compared; a
  // token that does not parse is dropped.
  for (const std::string& token : canonicalRoutingPresetSelectionInput(selections, catalog)) {
    parsedRoutingPresetToken parsed = parseRoutingPresetSelectionToken(token);
    if (parsed.ok && parsed.mode != mode) kept.push_back(token);
  }
  // Walking the catalogue instead of ids gives catalogue order and spelling, and leaves out ids
  // that are unknown or do not support the mode.
  for (const routingPreset& preset : catalog.Presets) {
    if (preset.supportsMode(mode) && chosen.contains(presetLower(preset.ID))) {
      kept.push_back(routingPresetSelectionToken(mode, preset.ID));
    }
  }
  return canonicalRoutingPresetSelections(kept, {}, catalog);
}

std::string routingPresetModeSelectionSummary(const std::vector<std::string>& selections,
                                              std::string_view mode,
                                              const routingPresetCatalog& catalog) {
  // Counts the ids resolved for this mode, not the entries of selections, which may hold the other
  // mode's too.
  size_t n = routingPresetSelectionsForMode(selections, mode, catalog).ids.size();
  if (n == 0) return "В этом режиме пресеты не выбраны — используются пользовательские правила.";
  return base::sprintf("В этом режиме выбрано пресетов: %d. Их правила объединяются.", n);
}

chosenRoutingPresets chooseRoutingPresets(QWidget* owner,
                                          const std::vector<std::string>& selections,
                                          std::string_view mode,
                                          const routingPresetCatalog& catalog) {
  // Starts as the caller's own selections, so every way out except Apply returns them unchanged.
  chosenRoutingPresets result{selections, false};
  QPointer<QDialog> dialog = newSecondaryDialog(owner, "Выбор пресетов маршрутизации");
  dialog->setMinimumSize(560, 470);
  dialog->resize(620, 540);
  auto* layout = new QVBoxLayout(dialog);
  layout->setContentsMargins(18, 16, 18, 16);
  layout->setSpacing(10);
  layout->addWidget(sectionLabel("Можно включить несколько пресетов", 11));
  layout->addWidget(noteLabel(
      "Отметьте один или несколько пресетов текущего режима. Их правила будут объединены.", 530));
  auto [listWidget, list] = routingPresetChecklistWidget(selections, mode, nullptr, catalog);
  layout->addWidget(listWidget);

  QWidget* row = nullptr;
  QBoxLayout* buttons = buttonRow(dialog, row);
  buttons->addStretch(1);
  QPushButton* cancel = dialogButton("Отмена", 100);
  QPushButton* apply = dialogButton("Применить", 110);
  buttons->addWidget(cancel);
  buttons->addWidget(apply);
  layout->addWidget(row);

  std::vector<std::string> applied;
  bool accepted = false;
  QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
  // The ids are read here, while the boxes still exist; after the delete below the list would read
  // as empty. Capturing locals by reference works because exec keeps this function's frame alive
  // while the button can be clicked.
  QObject::connect(apply, &QPushButton::clicked, dialog, [&, list = list] {
    applied = replaceRoutingPresetModeSelection(selections, mode, selectedIDs(list.get()), catalog);
    accepted = true;
    dialog->accept();
  });

  dialogThemeKeeper theme(dialog, {.queueAfterFirst = true});
  int code = dialog->exec();
  theme.cleanUp();
  // Null when the owner was destroyed during exec and took the dialog with it.
  if (dialog) delete dialog.data();
  if (code == QDialog::Accepted && accepted) result = {std::move(applied), true};
  return result;
}

}  // namespace tessaline
