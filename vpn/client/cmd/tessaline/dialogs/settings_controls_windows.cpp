/*
 * Copies the stored choices between a settingsControls value and the widgets a dialog created, and
 * carries out the steps around opening, rule editing and saving. A dialog creates its widgets
 * first, fills them through showSettingsControls and reads them back with readSettingsControls
 * when the user saves. Rule edits go into the session, while finishSettingsSave brings the outcome
 * of a save into the client and its window. The dialog may be destroyed while a message box or the
 * rules editor is open, so its guarded pointer is tested again afterwards.
 */
#include "vpn/client/cmd/tessaline/dialogs/settings_controls_windows.h"

#include <string>
#include <utility>

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>

#include "base/strings.h"
#include "vpn/client/cmd/tessaline/dialogs/dialog_widgets_windows.h"
#include "vpn/client/cmd/tessaline/dialogs/routing_rules_windows.h"
#include "vpn/client/cmd/tessaline/routing/traffic_policy.h"
#include "vpn/client/cmd/tessaline/routing/traffic_rules.h"
#include "vpn/client/cmd/tessaline/ui/controller_windows.h"
#include "vpn/client/cmd/tessaline/ui/desktop_dialogs_windows.h"
#include "vpn/client/cmd/tessaline/ui/selector_indexes_windows.h"
#include "vpn/client/cmd/tessaline/ui/status_windows.h"
#include "vpn/client/cmd/tessaline/ui/widget_style_windows.h"

namespace tessaline {
namespace {

// The position of an item becomes its combo box index, and the index conversions turn that number
// back into a mode, so reordering a list changes what a choice means.
template <class Items>
QComboBox* selectorOf(const Items& items) {
  QComboBox* box = dialogComboBox();
  for (std::string_view item : items) box->addItem(qtText(std::string(item)));
  return box;
}

// Disabling a box leaves its check mark alone, so readSettingsControls still returns the user's
// cell choices while the additional information is off.
void enableCellBoxes(const settingsControlWidgets& w, bool on) {
  for (QCheckBox* box : {w.externalIP, w.providerIP, w.sessionTime, w.server, w.location}) {
    box->setEnabled(on);
  }
}

}  // namespace

QComboBox* themeModeSelector() {
  return selectorOf(kThemeModeItems);
}

QComboBox* protocolModeSelector() {
  return selectorOf(protocolModeLabels);
}

QComboBox* trafficModeSelector() {
  return selectorOf(trafficModeLabels);
}

void showSettingsControls(QDialog* dialog, const settingsControlWidgets& w,
                          const settingsControls& c) {
  // All the pointers in w are dereferenced here, so the dialog must have created every control
  // before this call.
  w.theme->setCurrentIndex(c.themeIndex);
  w.protocol->setCurrentIndex(c.protocolIndex);
  w.mode->setCurrentIndex(c.trafficModeIndex);
  w.killSwitch->setChecked(c.killSwitch);
  w.autoStart->setChecked(c.autoStart);
  w.startMinimized->setChecked(c.startMinimized);
  w.closeToTray->setChecked(c.closeToTray);
  w.additionalInfo->setChecked(c.showAdditionalInfo);
  w.externalIP->setChecked(c.showExternalIP);
  w.providerIP->setChecked(c.showProviderIP);
  w.sessionTime->setChecked(c.showSessionTime);
  w.server->setChecked(c.showServer);
  w.location->setChecked(c.showLocation);
  w.logDNSRoutes->setChecked(c.logDNSRoutes);
  // Set directly because toggled is emitted on a change alone: a box that starts unchecked and
  // stays so would send no signal to bring the cells into line.
  enableCellBoxes(w, c.showAdditionalInfo);
  QObject::connect(w.additionalInfo, &QCheckBox::toggled, dialog,
                   [w](bool on) { enableCellBoxes(w, on); });
}

settingsControls readSettingsControls(const settingsControlWidgets& w) {
  settingsControls c;
  c.themeIndex = w.theme->currentIndex();
  c.protocolIndex = w.protocol->currentIndex();
  c.trafficModeIndex = w.mode->currentIndex();
  c.killSwitch = w.killSwitch->isChecked();
  c.autoStart = w.autoStart->isChecked();
  c.startMinimized = w.startMinimized->isChecked();
  c.closeToTray = w.closeToTray->isChecked();
  c.showAdditionalInfo = w.additionalInfo->isChecked();
  c.showExternalIP = w.externalIP->isChecked();
  c.showProviderIP = w.providerIP->isChecked();
  c.showSessionTime = w.sessionTime->isChecked();
  c.showServer = w.server->isChecked();
  c.showLocation = w.location->isChecked();
  c.logDNSRoutes = w.logDNSRoutes->isChecked();
  return c;
}

void showOpeningWarnings(QWidget* dialog, settingsSession& session) {
  if (session.openingWarnings.empty()) return;
  std::string text = base::joinStrings(session.openingWarnings, "\n\n");
  // Cleared before the box opens, so a call made while it is still showing finds nothing to tell
  // again.
  session.openingWarnings.clear();
  showMessageBox(dialog, "Маршрутизация", text, boxWarning);
}

bool editCurrentModeRules(const QPointer<QDialog>& dialog, settingsSession& session,
                          std::string_view parseErrorTitle) {
  settingsModeRules& rules = rulesOfMode(session, session.currentMode);
  auto domains = parseTrafficDomains(rules.domainText);
  if (!domains.ok()) {
    showMessageBox(dialog, std::string(parseErrorTitle), domains.error().message(), boxWarning);
    return false;
  }
  // Copied so that the result goes to the mode the editor was opened for, even if currentMode
  // differs by the time it returns; the rules are looked up again for the same reason.
  std::string mode = session.currentMode;
  trafficRulesResult edited =
      openTrafficRulesDialogWithReady(dialog, mode, *domains, rules.applications);
  // The guarded pointer is null once the dialog is destroyed; the session is then left as it was,
  // just as after a cancelled edit.
  if (!dialog || !edited.saved) return false;
  settingsModeRules& target = rulesOfMode(session, mode);
  target.domainText = base::joinStrings(edited.domains, "\r\n");
  target.applications = std::move(edited.applications);
  return true;
}

bool finishSettingsSave(clientUI& ui, const QPointer<QDialog>& dialog,
                        const settingsControlWidgets& w, settingsSaveOutcome out) {
  if (!out.saved) {
    // Present when the autostart entry could not be put back; the box then shows what is
    // registered instead of what the user ticked.
    if (out.autoStartShown) w.autoStart->setChecked(*out.autoStartShown);
    showMessageBox(dialog, out.refusal->title, out.refusal->text, out.refusal->style);
    return false;
  }
  // Taken over first, because the window updates below read ui.settings.
  ui.settings = std::move(out.settings);
  applyAdditionalInfoVisibility(ui);
  if (ui.protocolCombo) {
    ui.protocolCombo->setCurrentIndex(
        protocolModeIndex(normalizeProtocolMode(ui.settings.effectiveProtocolMode())));
  }
  if (!ui.active && ui.protectionValue) {
    ui.protectionValue->setText(
        qtText(protectionLabel(ui.settings, ui.settings.killSwitchEnabled())));
  }
  if (out.afterSave) {
    showMessageBox(dialog, out.afterSave->title, out.afterSave->text, out.afterSave->style);
  }
  // Tested again because the message above may have been open while the dialog went away; the save
  // still counts.
  if (dialog) dialog->accept();
  return true;
}

}  // namespace tessaline
