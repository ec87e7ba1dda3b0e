/*
 * Builds the classic settings window, runs it modally and hands the user's choices to the guarded
 * save. The dialog object owns a settingsSession, and its button and mode handlers change that
 * working copy until save passes it on. Construction shows a provisional routing view first; once
 * the first layout is reported, a queued call computes the real counts and shows the opening
 * warnings. A refused save keeps the window open with the same session, and a successful one
 * records whether the theme's darkness changed. The openSettings function chooses between this
 * window and the beta one.
 */
#include "vpn/client/cmd/tessaline/dialogs/settings_dialog_windows.h"

#include <algorithm>
#include <string>
#include <utility>

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QGridLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "base/strings.h"
#include "vpn/client/cmd/tessaline/common/server_config.h"
#include "vpn/client/cmd/tessaline/dialogs/beta_settings_windows.h"
#include "vpn/client/cmd/tessaline/dialogs/diagnostic_upload_windows.h"
#include "vpn/client/cmd/tessaline/dialogs/dialog_entries_windows.h"
#include "vpn/client/cmd/tessaline/dialogs/dialog_theme_windows.h"
#include "vpn/client/cmd/tessaline/dialogs/dialog_widgets_windows.h"
#include "vpn/client/cmd/tessaline/dialogs/routing_presets_windows.h"
#include "vpn/client/cmd/tessaline/dialogs/routing_rules_windows.h"
#include "vpn/client/cmd/tessaline/dialogs/settings_controls_windows.h"
#include "vpn/client/cmd/tessaline/dialogs/settings_session_windows.h"
#include "vpn/client/cmd/tessaline/routing/traffic_policy.h"
#include "vpn/client/cmd/tessaline/routing/traffic_rules.h"
#include "vpn/client/cmd/tessaline/ui/controller_windows.h"
#include "vpn/client/cmd/tessaline/ui/desktop_dialogs_windows.h"
#include "vpn/client/cmd/tessaline/ui/selector_indexes_windows.h"
#include "vpn/client/cmd/tessaline/ui/status_windows.h"
#include "vpn/client/cmd/tessaline/ui/theme_restart_windows.h"
#include "vpn/client/cmd/tessaline/ui/widget_style_windows.h"
#include "vpn/client/cmd/tessaline/update/update_version.h"

namespace tessaline {
namespace {

// Fits the narrowest window: a minimum width of 620 less side margins of 22 and 22 leaves 576 for
// the column, so a note of 550 does not force it wider.
constexpr int kNoteWidth = 550;

// The signal handlers capture this, so the object must outlive the Qt dialog; run keeps that order
// by deleting the dialog before it returns.
class classicSettingsDialog {
 public:
  classicSettingsDialog(clientUI& ui, settingsSession session)
      : ui_(ui), session_(std::move(session)) {}

  // The theme-changed flag of a successful save.
  bool run();

 private:
  void build();
  void addHeader(QVBoxLayout* column, std::string_view text);
  QHBoxLayout* addRow(QVBoxLayout* column, int leftMargin, int spacing);
  void addNote(QVBoxLayout* column, std::string_view text);
  void buildAppearance(QVBoxLayout* column);
  void buildConnection(QVBoxLayout* column);
  void buildSecurity(QVBoxLayout* column);
  void buildStartup(QVBoxLayout* column);
  void buildDisplay(QVBoxLayout* column);
  void buildRouting(QVBoxLayout* column);
  void buildDiagnostics(QVBoxLayout* column);
  void buildButtons(QVBoxLayout* column);

  void firstLayout();
  void refreshRouting();
  void modeChanged(int index);
  void choosePresets();
  void editRules();
  void save();

  clientUI& ui_;
  settingsSession session_;
  // Turns null by itself when Qt destroys the dialog, which the handlers check after a nested
  // window has closed.
  QPointer<QDialog> dialog_;
  settingsControlWidgets controls_;
  QPushButton* presetButton_ = nullptr;
  QLabel* presetSummary_ = nullptr;
  QLabel* countNote_ = nullptr;
  QPushButton* rulesButton_ = nullptr;
  QPushButton* sendLog_ = nullptr;
  // Keeps the first refresh and the opening warnings to a single run, however many times a layout
  // is reported.
  bool firstLayoutDone_ = false;
  // Stays false after a cancel or a refused save; save assigns it when finishSettingsSave reports
  // success.
  bool themeChanged_ = false;
};

bool classicSettingsDialog::run() {
  dialog_ = newSecondaryDialog(ui_.mw, "Настройки Korvestane");
  build();
  // The wrapped notes need more than the minimum height at this width; a
  // shorter dialog would squeeze them into clipped lines.
  int width = dialog_->minimumWidth();
  // Takes the larger of the fixed minimum and what the layout needs at this width: with a minimum
  // of 850, a need of 910 gives 910 and a need of 800 stays at 850.
  int height = std::max(dialog_->minimumHeight(), dialog_->layout()->totalHeightForWidth(width));
  dialog_->setMinimumSize(width, height);
  dialog_->resize(width, height);
  // Created after build, since its callback works on the routing buttons, and before exec, so that
  // it is in place when the window first shows.
  dialogThemeKeeper theme(dialog_, {.firstLayout = [this] { firstLayout(); }});
  dialog_->exec();
  theme.cleanUp();
  // The dialog may already be gone when exec returns; deleting it here also ends the connections
  // that use it as their context.
  if (dialog_) delete dialog_.data();
  return themeChanged_;
}

void classicSettingsDialog::build() {
  dialog_->setMinimumSize(620, 850);
  auto* column = new QVBoxLayout(dialog_);
  column->setContentsMargins(22, 20, 22, 18);
  column->setSpacing(8);
  buildAppearance(column);
  column->addSpacing(7);
  buildConnection(column);
  column->addSpacing(7);
  buildSecurity(column);
  column->addSpacing(7);
  buildStartup(column);
  column->addSpacing(7);
  buildDisplay(column);
  column->addSpacing(7);
  buildRouting(column);
  column->addSpacing(7);
  buildDiagnostics(column);
  column->addStretch(1);
  buildButtons(column);
  // Must follow all the builders, because it writes to every control they create.
  showSettingsControls(dialog_, controls_, controlsOf(session_));
  // Connected after the first fill, so filling it is no change of mode.
  QObject::connect(controls_.mode, &QComboBox::currentIndexChanged, dialog_,
                   [this](int index) { modeChanged(index); });

  // Provisional captions that need no parsing or preset work; firstLayout later has refreshRouting
  // replace them with the current mode's figures.
  routingRefreshView initial = initialRoutingView(session_);
  presetButton_->setText(qtText(initial.presetButton));
  presetSummary_->setText(qtText(initial.summary));
  countNote_->setText(qtText(initial.countNote));
  rulesButton_->setText(qtText(initial.rulesButton));
}

void classicSettingsDialog::addHeader(QVBoxLayout* column, std::string_view text) {
  column->addWidget(plainLabel(std::string(text), mutedTextColor, 8, true));
}

// Wraps the row in a widget of its own so that it can be painted in the window colour, and returns
// the inner layout for the caller to fill. The column takes over the widget, so nothing has to be
// freed by hand.
QHBoxLayout* classicSettingsDialog::addRow(QVBoxLayout* column, int leftMargin, int spacing) {
  auto* row = new QWidget;
  paintBackground(row, windowColor);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(leftMargin, 0, 0, 0);
  layout->setSpacing(spacing);
  column->addWidget(row);
  return layout;
}

void classicSettingsDialog::addNote(QVBoxLayout* column, std::string_view text) {
  column->addWidget(noteLabel(std::string(text), kNoteWidth));
}

void classicSettingsDialog::buildAppearance(QVBoxLayout* column) {
  addHeader(column, "ОФОРМЛЕНИЕ");
  auto* grid = new QGridLayout;
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setSpacing(10);
  controls_.theme = themeModeSelector();
  grid->addWidget(mutedLabel("Тема приложения"), 0, 0);
  grid->addWidget(controls_.theme, 0, 1);
  grid->setColumnStretch(1, 1);
  column->addLayout(grid);
  addNote(column, "Системная тема автоматически следует настройке приложений Windows.");
}

void classicSettingsDialog::buildConnection(QVBoxLayout* column) {
  addHeader(column, "ПОДКЛЮЧЕНИЕ");
  column->addWidget(mutedLabel("Протокол по умолчанию"));
  controls_.protocol = protocolModeSelector();
  column->addWidget(controls_.protocol);
}

void classicSettingsDialog::buildSecurity(QVBoxLayout* column) {
  addHeader(column, "БЕЗОПАСНОСТЬ");
  QHBoxLayout* row = addRow(column, 0, 0);
  controls_.killSwitch = dialogCheckBox("Kill Switch — не выпускать трафик при падении туннеля");
  row->addWidget(controls_.killSwitch);
  row->addStretch(1);
  addNote(column,
          "Kill Switch не зависит от выбранного сервера. При раздельной маршрутизации защищённые "
          "программы не переключаются на прямое соединение.");
}

void classicSettingsDialog::buildStartup(QVBoxLayout* column) {
  addHeader(column, "ЗАПУСК И ОКНО");
  QHBoxLayout* row = addRow(column, 0, 0);
  controls_.autoStart = dialogCheckBox("Запускать клиент и подключать VPN при входе в Windows");
  row->addWidget(controls_.autoStart);
  row->addStretch(1);
  row = addRow(column, 0, 18);
  controls_.startMinimized = dialogCheckBox("Запускать свёрнутым в трей");
  controls_.closeToTray = dialogCheckBox("При закрытии сворачивать в трей");
  row->addWidget(controls_.startMinimized);
  row->addWidget(controls_.closeToTray);
  row->addStretch(1);
}

void classicSettingsDialog::buildDisplay(QVBoxLayout* column) {
  addHeader(column, "ОТОБРАЖЕНИЕ");
  QHBoxLayout* row = addRow(column, 0, 0);
  controls_.additionalInfo = dialogCheckBox("Отображать дополнительную информацию");
  row->addWidget(controls_.additionalInfo);
  row->addStretch(1);
  // The left margin of 22 sets the cell boxes in under the additional information box, which
  // enables and disables them.
  row = addRow(column, 22, 16);
  controls_.externalIP = dialogCheckBox("Внешний IP");
  controls_.providerIP = dialogCheckBox("IP провайдера");
  controls_.sessionTime = dialogCheckBox("Время сессии");
  for (QCheckBox* box : {controls_.externalIP, controls_.providerIP, controls_.sessionTime}) {
    row->addWidget(box);
  }
  row->addStretch(1);
  row = addRow(column, 22, 16);
  controls_.server = dialogCheckBox("Сервер");
  controls_.location = dialogCheckBox("Локация");
  for (QCheckBox* box : {controls_.server, controls_.location}) row->addWidget(box);
  row->addStretch(1);
}

void classicSettingsDialog::buildRouting(QVBoxLayout* column) {
  addHeader(column, "МАРШРУТИЗАЦИЯ ТРАФИКА");
  column->addWidget(mutedLabel("Режим"));
  controls_.mode = trafficModeSelector();
  column->addWidget(controls_.mode);
  column->addWidget(mutedLabel("Готовые пресеты этого режима"));
  // Created without a caption; build and refreshRouting set it, because it contains the number of
  // chosen presets.
  presetButton_ = dialogButton("", 0);
  column->addWidget(presetButton_);
  presetSummary_ = noteLabel("", kNoteWidth);
  column->addWidget(presetSummary_);
  addNote(column,
          "Каталог загружается из веб-панели. При её недоступности используется последний "
          "полученный список.");
  addNote(column,
          "Домены и приложения открываются в отдельном большом окне, чтобы со списками было "
          "удобно работать.");
  countNote_ = noteLabel("", kNoteWidth);
  column->addWidget(countNote_);
  rulesButton_ = dialogButton("", 0);
  column->addWidget(rulesButton_);
  // Using dialog_ as the context drops the connection when the dialog is destroyed, so the lambda
  // cannot run on a window that no longer exists.
  QObject::connect(presetButton_, &QPushButton::clicked, dialog_, [this] { choosePresets(); });
  QObject::connect(rulesButton_, &QPushButton::clicked, dialog_, [this] { editRules(); });
}

void classicSettingsDialog::buildDiagnostics(QVBoxLayout* column) {
  addHeader(column, "ДИАГНОСТИКА");
  QHBoxLayout* row = addRow(column, 0, 0);
  controls_.logDNSRoutes = dialogCheckBox("Подробно записывать маршрутизацию DNS");
  row->addWidget(controls_.logDNSRoutes);
  row->addStretch(1);
  addNote(column,
          "По умолчанию выключено. Записывает имена запросов, A/IPv4, решение direct/VPN, "
          "резолвер, кэш, задержку и ошибку. Применяется при следующем подключении. DoH/DoT видны "
          "только как обычные соединения приложения.");
}

void classicSettingsDialog::buildButtons(QVBoxLayout* column) {
  QWidget* row = nullptr;
  QBoxLayout* buttons = buttonRow(dialog_, row);
  sendLog_ = dialogButton("Отправить журнал", 0);
  QPushButton* cancel = dialogButton("Отмена", 0);
  QPushButton* save = dialogButton("Сохранить", 105);
  buttons->addWidget(sendLog_);
  buttons->addStretch(1);
  buttons->addWidget(cancel);
  buttons->addWidget(save);
  column->addWidget(row);
  QObject::connect(sendLog_, &QPushButton::clicked, dialog_,
                   [this] { beginSendDiagnosticLog(ui_, sendLog_); });
  // Rejecting ends exec without calling save, so the edited session is discarded together with
  // this object.
  QObject::connect(cancel, &QPushButton::clicked, dialog_, &QDialog::reject);
  QObject::connect(save, &QPushButton::clicked, dialog_, [this] { this->save(); });
}

void classicSettingsDialog::firstLayout() {
  // A call that comes before the buttons exist returns without setting the flag, which leaves the
  // work to a later call.
  if (firstLayoutDone_ || !presetButton_ || !rulesButton_) return;
  firstLayoutDone_ = true;
  // Queued with a zero delay, so the refresh and a possible message box run from the event loop
  // and not inside the layout notification. With dialog_ as the context, the call is dropped if
  // the window goes first.
  QTimer::singleShot(0, dialog_, [this] {
    refreshRouting();
    // Told after the refresh, so that the window behind the message already shows the computed
    // counts.
    showOpeningWarnings(dialog_, session_);
  });
}

// Recomputes the four routing texts from the session and leaves the session unchanged. Each
// handler that alters the mode, the presets or the rules has to call it, or the captions would go
// stale.
void classicSettingsDialog::refreshRouting() {
  if (!controls_.mode) return;
  routingRefreshView view = routingRefresh(session_);
  presetButton_->setText(qtText(view.presetButton));
  presetSummary_->setText(qtText(view.summary));
  countNote_->setText(qtText(view.countNote));
  rulesButton_->setText(qtText(view.rulesButton));
}

void classicSettingsDialog::modeChanged(int index) {
  std::string mode = trafficModeFromIndex(index);
  // Different indexes can matter less than the mode they stand for: when the mode is the same,
  // nothing shown would change and the recomputation is skipped.
  if (mode == session_.currentMode) return;
  // Just the mode in view moves. The rules of both modes stay in the session, so switching away
  // and back keeps edits that are not yet saved.
  session_.currentMode = mode;
  refreshRouting();
}

void classicSettingsDialog::choosePresets() {
  chosenRoutingPresets chosen =
      chooseRoutingPresets(dialog_, session_.selections,
                           presetModeOfTrafficMode(session_.currentMode), session_.catalog);
  // Tested in this order because the chooser is a nested window: the dialog may have gone while it
  // was open, and a cancelled choice must leave the selections alone.
  if (!dialog_ || !chosen.accepted) return;
  session_.selections = std::move(chosen.selections);
  refreshRouting();
}

void classicSettingsDialog::editRules() {
  // A parse warning, a cancelled editor and a vanished dialog all return false, and in those cases
  // the counts need no refresh.
  if (editCurrentModeRules(dialog_, session_, "Маршрутизация")) refreshRouting();
}

void classicSettingsDialog::save() {
  // The client's current settings go in as the stored state; they supply the old theme and the
  // autostart choice to return to if the store refuses.
  settingsSaveOutcome out =
      saveSettingsSession(session_, readSettingsControls(controls_), ui_.settings);
  // Read before out is moved into finishSettingsSave, so that nothing is taken from a moved-from
  // object.
  const bool themeChanged = out.themeChanged;
  if (finishSettingsSave(ui_, dialog_, controls_, std::move(out))) themeChanged_ = themeChanged;
}

}  // namespace

void openClassicSettings(clientUI& ui) {
  classicSettingsDialog dialog(ui, openSettingsSession(ui.settings));
  // The restart step comes after run, when the dialog has been deleted and ui.settings already
  // holds the saved values.
  bool themeChanged = dialog.run();
  restartAfterThemeChange(ui, themeChanged);
}

void openSettings(clientUI& ui) {
  // Exactly this platform name leads to the beta window; any other value gets the classic one.
  if (updatePlatform() == "windows-beta") {
    openBetaSettings(ui);
  } else {
    openClassicSettings(ui);
  }
}

}  // namespace tessaline
