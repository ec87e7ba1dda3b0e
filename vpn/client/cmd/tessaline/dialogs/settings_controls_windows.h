// What the classic and the beta settings dialogs do alike around their
// shared session: the controls bound to the settings, the rules button, the
// opening warnings and what a save leaves in the client and its window.
// Each dialog only lays the controls out its own way. UI thread only.
#pragma once

#include <string_view>

#include <QPointer>

#include "vpn/client/cmd/tessaline/dialogs/settings_session_windows.h"
#include "vpn/client/cmd/tessaline/ui/client_ui_windows.h"

class QCheckBox;
class QComboBox;
class QDialog;
class QWidget;

namespace tessaline {

// The controls of the stored choices, whatever their captions.
struct settingsControlWidgets {
  QComboBox* theme = nullptr;
  QComboBox* protocol = nullptr;
  QComboBox* mode = nullptr;
  QCheckBox* killSwitch = nullptr;
  QCheckBox* autoStart = nullptr;
  QCheckBox* startMinimized = nullptr;
  QCheckBox* closeToTray = nullptr;
  QCheckBox* additionalInfo = nullptr;
  QCheckBox* externalIP = nullptr;
  QCheckBox* providerIP = nullptr;
  QCheckBox* sessionTime = nullptr;
  QCheckBox* server = nullptr;
  QCheckBox* location = nullptr;
  QCheckBox* logDNSRoutes = nullptr;
};

// The three selectors with their items, on inputColor.
QComboBox* themeModeSelector();
QComboBox* protocolModeSelector();
QComboBox* trafficModeSelector();

// Shows the values, the cell boxes enabled exactly when the additional
// information is on, and from then on keeps them so.
void showSettingsControls(QDialog* dialog, const settingsControlWidgets& w,
                          const settingsControls& c);
settingsControls readSettingsControls(const settingsControlWidgets& w);

// The stored application lists the opening kept unchecked, told once.
void showOpeningWarnings(QWidget* dialog, settingsSession& session);

// The rules button: the current mode's domains must parse (else a warning
// under parseErrorTitle), then the editor; true when it saved new rules.
bool editCurrentModeRules(const QPointer<QDialog>& dialog, settingsSession& session,
                          std::string_view parseErrorTitle);

// After "Сохранить": a refusal is shown and the dialog stays; a save is
// taken into the client (settings, information cells, protocol selector,
// protection label while no tunnel runs) and the dialog accepted. True when
// saved.
bool finishSettingsSave(clientUI& ui, const QPointer<QDialog>& dialog,
                        const settingsControlWidgets& w, settingsSaveOutcome out);

}  // namespace tessaline
