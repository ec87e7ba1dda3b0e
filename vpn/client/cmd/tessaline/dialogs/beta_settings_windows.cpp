/*
 * Shows one modal settings window that edits a session copy of the stored settings and writes it
 * back only when the save button is pressed. The session, opened from the client's settings, fills
 * the controls and both preset check lists; each tick or change of mode then passes through one
 * refresh that updates the session, the visible list and the labels. Saving reads the lists and
 * controls once more and hands the session on to be stored. Widgets must be built before the
 * session fills them, and the theme result is acted on only after the dialog has been deleted.
 */
#include "vpn/client/cmd/tessaline/dialogs/beta_settings_windows.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include "vpn/client/cmd/tessaline/dialogs/diagnostic_upload_windows.h"
#include "vpn/client/cmd/tessaline/dialogs/dialog_theme_windows.h"
#include "vpn/client/cmd/tessaline/dialogs/dialog_widgets_windows.h"
#include "vpn/client/cmd/tessaline/dialogs/routing_presets_windows.h"
#include "vpn/client/cmd/tessaline/dialogs/settings_controls_windows.h"
#include "vpn/client/cmd/tessaline/dialogs/settings_session_windows.h"
#include "vpn/client/cmd/tessaline/routing/routing_presets_catalog.h"
#include "vpn/client/cmd/tessaline/ui/selector_indexes_windows.h"
#include "vpn/client/cmd/tessaline/ui/theme_restart_windows.h"
#include "vpn/client/cmd/tessaline/ui/widget_style_windows.h"

namespace tessaline {
namespace {

// Widths in pixels handed to the note labels. At the minimum dialog width of 960, the outer
// margins (28) and the gap (10) leave 922, so about 461 a column; a panel's own margins take 28
// more and leave 433, enough for both values while no vertical scroll bar shows. Larger notes or
// margins need this sum redone.
constexpr int kCardNoteWidth = 390;
constexpr int kRoutingNoteWidth = 420;

// Clears the flag however the scope is left.
class flagScope {
 public:
  // Holds a reference, so the flag must outlive the scope object; here it is a member of the
  // dialog object whose method is running.
  explicit flagScope(bool& flag) : flag_(flag) { flag_ = true; }
  ~flagScope() { flag_ = false; }
  // Not copyable: a copy that died first would clear the flag while the original scope is still
  // running.
  flagScope(const flagScope&) = delete;
  flagScope& operator=(const flagScope&) = delete;

 private:
  bool& flag_;
};

// A card of the left column: a titled panel on surfaceColor whose controls
// the caller adds; its stretch follows them.
QVBoxLayout* betaSettingsPanel(QVBoxLayout* column, const std::string& title) {
  auto* panel = new QWidget;
  paintBackground(panel, surfaceColor);
  panel->setMinimumWidth(410);
  auto* box = new QVBoxLayout(panel);
  box->setContentsMargins(14, 11, 14, 12);
  box->setSpacing(6);
  box->addWidget(sectionLabel(title, 9));
  column->addWidget(panel);
  return box;
}

// A row of check boxes on the card's colour.
QHBoxLayout* checkRow(QVBoxLayout* card) {
  auto* row = new QWidget;
  paintBackground(row, surfaceColor);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(12);
  card->addWidget(row);
  return layout;
}

// Lives on the stack of openBetaSettings for the whole modal run, which is why the signal handlers
// may capture this. The handlers use the dialog as their context object, so they are disconnected
// when it is destroyed.
class betaSettingsDialog {
 public:
  betaSettingsDialog(clientUI& ui, settingsSession session)
      : ui_(ui), session_(std::move(session)) {}

  // The theme-changed flag of a successful save.
  bool run();

 private:
  void build();
  QWidget* buildCards();
  QWidget* buildRouting();
  void buildButtons(QVBoxLayout* column);
  void fitHeight();

  routingPresetChecklist* activeList() const;
  void firstLayout();
  void refreshRouting();
  void modeChanged(int index);
  void editRules();
  void save();

  clientUI& ui_;
  settingsSession session_;
  // Turns null by itself if Qt destroys the dialog first, for example together with a parent
  // window.
  QPointer<QDialog> dialog_;
  settingsControlWidgets controls_;
  // Both lists are null until buildRouting has stored them; refreshRouting and the change callback
  // test for that. Both exist for the dialog's whole life and only their visibility changes with
  // the mode.
  std::shared_ptr<routingPresetChecklist> onlyList_;
  std::shared_ptr<routingPresetChecklist> allList_;
  QLabel* presetSummary_ = nullptr;
  QLabel* countNote_ = nullptr;
  QPushButton* rulesButton_ = nullptr;
  QPushButton* sendLog_ = nullptr;
  // True while refreshRouting is writing to the lists, so that a change reported by those writes
  // doesn't start a second refresh inside the first.
  bool refreshing_ = false;
  bool firstLayoutDone_ = false;
  // Stays false after a cancel or a save that did not finish, so neither leads to a theme restart.
  bool themeChanged_ = false;
};

// The order matters: the height can be measured only once the layout exists, and the first-layout
// callback needs the widgets that build made. After exec returns, the theme keeper is cleaned up
// while the dialog may still exist, and only then is the dialog deleted, unless it is already
// gone.
bool betaSettingsDialog::run() {
  dialog_ = newSecondaryDialog(ui_.mw, "Настройки Korvestane Beta");
  build();
  fitHeight();
  dialogThemeKeeper theme(dialog_,
                          {.queueAfterFirst = true, .firstLayout = [this] { firstLayout(); }});
  dialog_->exec();
  theme.cleanUp();
  if (dialog_) delete dialog_.data();
  return themeChanged_;
}

void betaSettingsDialog::build() {
  dialog_->setMinimumSize(960, 680);
  dialog_->resize(1040, 720);
  auto* column = new QVBoxLayout(dialog_);
  column->setContentsMargins(14, 14, 14, 14);
  column->setSpacing(10);
  auto* rowWidget = new QWidget;
  paintBackground(rowWidget, windowColor);
  auto* row = new QHBoxLayout(rowWidget);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(10);
  row->setAlignment(Qt::AlignTop | Qt::AlignLeft);
  row->addWidget(buildCards(), 1);
  row->addWidget(buildRouting(), 1);
  column->addWidget(rowWidget, 1);
  buildButtons(column);

  // The controls take their values from the session here, the single place where the stored
  // choices reach the widgets.
  showSettingsControls(dialog_, controls_, controlsOf(session_));
  // Connected after the first fill, so filling it is no change of mode.
  QObject::connect(controls_.mode, &QComboBox::currentIndexChanged, dialog_,
                   [this](int index) { modeChanged(index); });
  routingRefreshView initial = initialRoutingView(session_);
  presetSummary_->setText(qtText(initial.summary));
  countNote_->setText(qtText(initial.countNote));
  rulesButton_->setText(qtText(initial.rulesButton));
  // Only the current mode's list shows, from the first paint on.
  const bool only = presetModeOfTrafficMode(session_.currentMode) == kPresetModeOnlySelected;
  // Done before the window is shown; leaving it to the first refresh, which is queued until after
  // the first layout, would let both lists appear for a moment.
  setVisible(onlyList_.get(), only);
  setVisible(allList_.get(), !only);
}

QWidget* betaSettingsDialog::buildCards() {
  auto* cards = new QWidget;
  paintBackground(cards, windowColor);
  auto* column = new QVBoxLayout(cards);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(10);

  QVBoxLayout* card = betaSettingsPanel(column, "Подключение");
  card->addWidget(mutedLabel("Протокол по умолчанию"));
  controls_.protocol = protocolModeSelector();
  card->addWidget(controls_.protocol);
  card->addStretch(1);

  card = betaSettingsPanel(column, "Безопасность");
  controls_.killSwitch = dialogCheckBox("Kill Switch — не выпускать трафик при падении туннеля");
  card->addWidget(controls_.killSwitch);
  card->addWidget(noteLabel(
      "При раздельной маршрутизации защищённые программы не переключаются на прямое соединение.",
      kCardNoteWidth));
  card->addStretch(1);

  card = betaSettingsPanel(column, "Запуск и окно");
  controls_.autoStart = dialogCheckBox("Запускать клиент и подключать VPN при входе в Windows");
  controls_.startMinimized = dialogCheckBox("Запускать свёрнутым в трей");
  controls_.closeToTray = dialogCheckBox("При закрытии сворачивать в трей");
  // These boxes share one column, while the display options further down are split over two rows
  // to keep that card low.
  for (QCheckBox* box : {controls_.autoStart, controls_.startMinimized, controls_.closeToTray}) {
    card->addWidget(box);
  }
  card->addStretch(1);

  card = betaSettingsPanel(column, "Отображение");
  controls_.additionalInfo = dialogCheckBox("Показывать дополнительную информацию");
  card->addWidget(controls_.additionalInfo);
  QHBoxLayout* row = checkRow(card);
  controls_.externalIP = dialogCheckBox("Внешний IP");
  controls_.providerIP = dialogCheckBox("IP провайдера");
  controls_.sessionTime = dialogCheckBox("Время");
  for (QCheckBox* box : {controls_.externalIP, controls_.providerIP, controls_.sessionTime}) {
    row->addWidget(box);
  }
  row->addStretch(1);
  row = checkRow(card);
  controls_.server = dialogCheckBox("Сервер");
  controls_.location = dialogCheckBox("Локация");
  for (QCheckBox* box : {controls_.server, controls_.location}) row->addWidget(box);
  row->addStretch(1);
  card->addStretch(1);

  card = betaSettingsPanel(column, "Тема");
  controls_.theme = themeModeSelector();
  card->addWidget(controls_.theme);
  card->addStretch(1);

  card = betaSettingsPanel(column, "Диагностика");
  controls_.logDNSRoutes = dialogCheckBox("Подробно записывать маршрутизацию DNS");
  card->addWidget(controls_.logDNSRoutes);
  card->addWidget(noteLabel(
      "Включается со следующего подключения. Имена запросов сохраняются только по явному выбору; "
      "DoH/DoT видны как соединения приложения.",
      kCardNoteWidth));
  card->addStretch(1);
  return cards;
}

QWidget* betaSettingsDialog::buildRouting() {
  auto* inner = new QWidget;
  paintBackground(inner, surfaceColor);
  auto* column = new QVBoxLayout(inner);
  column->setContentsMargins(14, 11, 14, 12);
  column->setSpacing(7);
  column->addWidget(sectionLabel("Маршрутизация трафика", 9));
  column->addWidget(mutedLabel("Режим"));
  controls_.mode = trafficModeSelector();
  column->addWidget(controls_.mode);
  column->addWidget(mutedLabel("Пресеты этого режима — можно выбрать несколько"));
  // The callback is handed over while the lists are still being made, so a call that arrives
  // before both are stored is ignored. Later calls store the ticks in the session at once, which
  // is why a switch of mode loses none of them.
  auto onChange = [this] {
    if (onlyList_ && allList_) refreshRouting();
  };
  // Both lists start from the same selections and the same catalogue and differ only in the preset
  // mode they stand for.
  auto [onlyWidget, onlyList] = routingPresetChecklistWidget(
      session_.selections, kPresetModeOnlySelected, onChange, session_.catalog);
  auto [allWidget, allList] = routingPresetChecklistWidget(
      session_.selections, kPresetModeAllExcept, onChange, session_.catalog);
  onlyList_ = onlyList;
  allList_ = allList;
  column->addWidget(onlyWidget);
  column->addWidget(allWidget);
  // Left empty here, like the count note and the rules button; build fills all three from the
  // initial view of the session.
  presetSummary_ = noteLabel("", kRoutingNoteWidth);
  column->addWidget(presetSummary_);
  column->addWidget(
      noteLabel("Каталог обновляется из веб-панели; при её недоступности "
                "используется последний полученный список.",
                kRoutingNoteWidth));
  column->addWidget(
      noteLabel("Домены и приложения редактируются в отдельном большом окне.", kRoutingNoteWidth));
  countNote_ = noteLabel("", kRoutingNoteWidth);
  column->addWidget(countNote_);
  rulesButton_ = dialogButton("", 0);
  column->addWidget(rulesButton_, 0, Qt::AlignLeft);
  column->addStretch(1);
  QObject::connect(rulesButton_, &QPushButton::clicked, dialog_, [this] { editRules(); });

  auto* scroll = new QScrollArea;
  scroll->setWidget(inner);
  // The content follows the width of the viewport, so with the horizontal bar switched off it can
  // only grow downwards and scroll vertically.
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setFrameShape(QFrame::NoFrame);
  paintBackground(scroll->viewport(), surfaceColor);
  return scroll;
}

void betaSettingsDialog::buildButtons(QVBoxLayout* column) {
  QWidget* row = nullptr;
  QBoxLayout* buttons = buttonRow(dialog_, row);
  sendLog_ = dialogButton("Отправить журнал", 0);
  QPushButton* cancel = dialogButton("Отмена", 100);
  QPushButton* save = dialogButton("Сохранить", 110);
  buttons->addWidget(sendLog_);
  buttons->addStretch(1);
  buttons->addWidget(cancel);
  buttons->addWidget(save);
  column->addWidget(row);
  QObject::connect(sendLog_, &QPushButton::clicked, dialog_,
                   [this] { beginSendDiagnosticLog(ui_, sendLog_); });
  QObject::connect(cancel, &QPushButton::clicked, dialog_, &QDialog::reject);
  // The explicit this is needed: the local button named save hides the method of the same name.
  QObject::connect(save, &QPushButton::clicked, dialog_, [this] { this->save(); });
}

// The six cards need more than the minimum height where their notes wrap; a
// shorter dialog would squeeze them into clipped lines.
void betaSettingsDialog::fitHeight() {
  // Keeps the width and asks the layout how tall it must be at that width. At 1040 by 720, a need
  // of 700 changes nothing, while a need of 800 raises the minimum height from 680 to 800 and
  // resizes to 1040 by 800. Raising the minimum also stops the user from shrinking the window
  // below the need.
  const int width = dialog_->width();
  const int needed = dialog_->layout()->totalHeightForWidth(width);
  if (needed <= dialog_->height()) return;
  dialog_->setMinimumHeight(std::max(dialog_->minimumHeight(), needed));
  dialog_->resize(width, needed);
}

// Follows the session's mode, not the combo box, so currentMode must be updated before this is
// asked for the list of a newly chosen mode.
routingPresetChecklist* betaSettingsDialog::activeList() const {
  return presetModeOfTrafficMode(session_.currentMode) == kPresetModeOnlySelected ? onlyList_.get()
                                                                                  : allList_.get();
}

// The theme keeper may call this more than once, but the opening work runs a single time. The zero
// timer puts it off until control is back in the event loop, after the layout pass, and the timer
// is dropped if the dialog is destroyed first. The refresh comes before the warnings, so that they
// appear over up-to-date content.
void betaSettingsDialog::firstLayout() {
  if (firstLayoutDone_) return;
  firstLayoutDone_ = true;
  QTimer::singleShot(0, dialog_, [this] {
    refreshRouting();
    showOpeningWarnings(dialog_, session_);
  });
}

// The ticks of the active list go into the session first, and only then are both lists set from
// the session. In the opposite order the older session state would overwrite the tick the user has
// just made. The summary, the count and the button text come last because they are computed from
// the updated session.
void betaSettingsDialog::refreshRouting() {
  if (!onlyList_ || !allList_ || !controls_.mode || refreshing_) return;
  flagScope running(refreshing_);
  const std::string presetMode = presetModeOfTrafficMode(session_.currentMode);
  routingPresetChecklist* active = activeList();
  session_.selections = replaceRoutingPresetModeSelection(session_.selections, presetMode,
                                                          selectedIDs(active), session_.catalog);
  setSelectedIDs(onlyList_.get(), session_.selections);
  setSelectedIDs(allList_.get(), session_.selections);
  setVisible(onlyList_.get(), active == onlyList_.get());
  setVisible(allList_.get(), active == allList_.get());
  routingRefreshView view = routingRefresh(session_);
  presetSummary_->setText(qtText(view.summary));
  countNote_->setText(qtText(view.countNote));
  rulesButton_->setText(qtText(view.rulesButton));
}

// An index that maps to the mode already in use is ignored. Otherwise the mode is stored before
// the refresh, which then reads and shows the list belonging to the new mode.
void betaSettingsDialog::modeChanged(int index) {
  std::string mode = trafficModeFromIndex(index);
  if (mode == session_.currentMode) return;
  session_.currentMode = mode;
  refreshRouting();
}

void betaSettingsDialog::editRules() {
  // The labels are refreshed only when the editor reports true; otherwise they stay as they were.
  if (editCurrentModeRules(dialog_, session_, "Домены")) refreshRouting();
}

// Reads both lists, the hidden one included, and feeds the result of the first replacement into
// the second, so that the choices of both modes end up in the session before it is stored.
void betaSettingsDialog::save() {
  session_.selections = replaceRoutingPresetModeSelection(
      session_.selections, kPresetModeOnlySelected, selectedIDs(onlyList_.get()), session_.catalog);
  session_.selections = replaceRoutingPresetModeSelection(
      session_.selections, kPresetModeAllExcept, selectedIDs(allList_.get()), session_.catalog);
  settingsSaveOutcome out = saveSettingsSession(session_, readSettingsControls(controls_),
                                                ui_.settings, catalogueCheck::guardOnly);
  // Copied out beforehand because the outcome is moved into the next call and must not be read
  // afterwards. It is kept for run only if that call reports that the save finished.
  const bool themeChanged = out.themeChanged;
  if (finishSettingsSave(ui_, dialog_, controls_, std::move(out))) themeChanged_ = themeChanged;
}

}  // namespace

void openBetaSettings(clientUI& ui) {
  betaSettingsDialog dialog(ui, openSettingsSession(ui.settings));
  bool themeChanged = dialog.run();
  // Runs after the dialog has closed and been deleted, so a restart never starts from inside its
  // modal loop.
  restartAfterThemeChange(ui, themeChanged);
}

}  // namespace tessaline
