/*
 * Edits one traffic mode's domains and programs in a modal dialog. A trafficRulesDialog lives for
 * one call: its constructor builds the widgets, run shows them and then deletes the dialog.
 * Program changes go into the working list at once, while the domains stay plain text until save
 * parses them. The entry function returns the edited lists only after a save and otherwise copies
 * of what it was given.
 */
#include "vpn/client/cmd/tessaline/dialogs/routing_rules_windows.h"

#include <utility>

#include <QDialog>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "base/format.h"
#include "base/strings.h"
#include "vpn/client/cmd/tessaline/dialogs/dialog_theme_windows.h"
#include "vpn/client/cmd/tessaline/dialogs/dialog_widgets_windows.h"
#include "vpn/client/cmd/tessaline/routing/traffic_rules.h"
#include "vpn/client/cmd/tessaline/ui/desktop_dialogs_windows.h"
#include "vpn/client/cmd/tessaline/ui/selector_indexes_windows.h"
#include "vpn/client/cmd/tessaline/ui/widget_style_windows.h"

namespace tessaline {
namespace {

// Pairs of label and pattern separated by bars; the second pair lets the user pick any file.
constexpr std::string_view kProgramFilter = "Программы Windows (*.exe)|*.exe|Все файлы (*.*)|*.*";

// The button callbacks capture this, so the object must outlive its dialog; run sees to that by
// deleting the dialog before it returns.
class trafficRulesDialog {
 public:
  trafficRulesDialog(QWidget* owner, std::string_view mode, std::vector<std::string> domains,
                     std::vector<std::string> applications)
      : domains_(std::move(domains)), applications_(std::move(applications)) {
    build(owner, mode);
  }

  trafficRulesResult run();

 private:
  void build(QWidget* owner, std::string_view mode);
  void showApplications();
  void addPrograms();
  void removeProgram();
  void save();

  // Becomes null if the owner is destroyed while the dialog runs. text_ and list_ are its children
  // and may be used only while it is set.
  QPointer<QDialog> dialog_;
  QPlainTextEdit* text_ = nullptr;
  QListWidget* list_ = nullptr;
  // Working copies; the caller's lists are never written.
  std::vector<std::string> domains_;
  std::vector<std::string> applications_;
  // Set only by save, after the domains have parsed.
  bool saved_ = false;
};

void trafficRulesDialog::build(QWidget* owner, std::string_view mode) {
  std::string title = "Правила · " + std::string(trafficModeLabels[trafficModeIndex(mode)]);
  dialog_ = newSecondaryDialog(owner, title);
  dialog_->setMinimumSize(760, 600);
  dialog_->resize(860, 680);
  auto* column = new QVBoxLayout(dialog_);
  column->setContentsMargins(18, 16, 18, 16);
  column->setSpacing(8);

  column->addWidget(sectionLabel("Домены", 10));
  column->addWidget(
      noteLabel("По одному домену в строке. Поддомены включаются автоматически.", 700));
  text_ = new QPlainTextEdit;
  text_->setPlainText(qtText(base::joinStrings(domains_, "\n")));
  text_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  text_->setMinimumHeight(285);
  paintControlFrame(text_);
  // Stretch 3 here and 2 for the program list: the two share the height in that ratio as far as
  // their minimum heights allow.
  column->addWidget(text_, 3);

  column->addWidget(sectionLabel("Приложения", 10));
  list_ = new QListWidget;
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  list_->setMinimumHeight(170);
  paintControlFrame(list_);
  column->addWidget(list_, 2);
  // Must come after list_ is created, since it fills that widget.
  showApplications();

  QWidget* row = nullptr;
  QBoxLayout* buttons = buttonRow(dialog_, row);
  QPushButton* add = dialogButton("+ Добавить программу", 0);
  QPushButton* remove = dialogButton("− Удалить", 0);
  QPushButton* cancel = dialogButton("Отмена", 100);
  QPushButton* save = dialogButton("Сохранить правила", 125);
  buttons->addWidget(add);
  buttons->addWidget(remove);
  buttons->addStretch(1);
  buttons->addWidget(cancel);
  buttons->addWidget(save);
  column->addWidget(row);
  QObject::connect(add, &QPushButton::clicked, dialog_, [this] { addPrograms(); });
  QObject::connect(remove, &QPushButton::clicked, dialog_, [this] { removeProgram(); });
  QObject::connect(cancel, &QPushButton::clicked, dialog_, &QDialog::reject);
  // Needs this-> because the local button named save hides the method.
  QObject::connect(save, &QPushButton::clicked, dialog_, [this] { this->save(); });
}

// Rebuilds the whole list so that row i shows applications_[i]; removeProgram relies on that
// match.
void trafficRulesDialog::showApplications() {
  list_->clear();
  for (const std::string& app : applications_) list_->addItem(qtText(app));
}

// Adds the picked files to a copy of the list and normalises the whole of it. The copy replaces
// applications_ only on success, so a refused pick leaves the list and its view as they were.
void trafficRulesDialog::addPrograms() {
  auto chosen = chooseFilesToOpen(dialog_, "Выберите программы", kProgramFilter, true);
  // The file dialog runs its own event loop, in which this dialog may have been destroyed together
  // with its widgets; nothing of it may be touched then.
  if (!dialog_) return;
  if (!chosen.ok()) {
    showMessageBox(dialog_, "Приложения",
                   "Не удалось открыть список файлов: " + chosen.error().message(), boxError);
    return;
  }
  // Nothing was picked, which is no error and gets no message.
  if (!chosen->has_value() || (*chosen)->empty()) return;
  std::vector<std::string> all = applications_;
  all.insert(all.end(), (*chosen)->begin(), (*chosen)->end());
  auto normalized = normalizeTrafficApplications(all);
  if (!normalized.ok()) {
    showMessageBox(dialog_, "Приложения", normalized.error().message(), boxWarning);
    return;
  }
  applications_ = std::move(*normalized);
  showApplications();
}

void trafficRulesDialog::removeProgram() {
  int row = list_->currentRow();
  // A list can have a current row that is not selected; only a row the user sees as selected is
  // removed. The negative case is ruled out before the cast to size_t below.
  if (row < 0 || !list_->currentItem() || !list_->currentItem()->isSelected()) return;
  if (static_cast<size_t>(row) >= applications_.size()) return;
  applications_.erase(applications_.begin() + row);
  showApplications();
}

// A parse error keeps the dialog open with the typed text intact. The programs are not checked
// again here, as addPrograms normalises them when they are added.
void trafficRulesDialog::save() {
  auto parsed = parseTrafficDomains(fromQtText(text_->toPlainText()));
  if (!parsed.ok()) {
    showMessageBox(dialog_, "Домены", parsed.error().message(), boxWarning);
    return;
  }
  domains_ = std::move(*parsed);
  saved_ = true;
  // Ends the exec in run, which then reads saved_ and both lists.
  dialog_->accept();
}

trafficRulesResult trafficRulesDialog::run() {
  dialogThemeKeeper theme(dialog_, {.listBoxColors = true});
  dialog_->exec();
  theme.cleanUp();
  if (dialog_) delete dialog_.data();
  // Returns the working lists even when unsaved, with saved telling which case it is.
  return {domains_, applications_, saved_};
}

}  // namespace

trafficRulesResult openTrafficRulesDialogWithReady(QWidget* owner, std::string_view mode,
                                                   const std::vector<std::string>& domains,
                                                   const std::vector<std::string>& applications) {
  trafficRulesDialog dialog(owner, mode, domains, applications);
  trafficRulesResult result = dialog.run();
  // Discards program changes made before a cancel, since those had already reached the working
  // list.
  if (!result.saved) return {domains, applications, false};
  return result;
}

}  // namespace tessaline
