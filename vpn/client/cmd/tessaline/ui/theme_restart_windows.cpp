#include "vpn/client/cmd/tessaline/ui/theme_restart_windows.h"

#include <QWidget>

#include "vpn/client/cmd/tessaline/diag/diagnostic_windows.h"
#include "vpn/client/cmd/tessaline/ui/desktop_dialogs_windows.h"

namespace tessaline {

void restartAfterThemeChange(clientUI& ui, bool changed) {
  if (!changed) return;
  if (ui.active) {
    showMessageBox(ui.mw, "Тема Korvestane",
               "Новая тема сохранена и будет применена после следующего запуска. Текущее "
               "VPN-подключение не прерывается.",
               boxInformation);
    return;
  }
  diagnosticLogf("theme changed; restarting client");
  ui.exitRequested = true;
  ui.restartRequested = true;
  // The close is handled before this returns; with exitRequested set the main
  // window closes instead of going to the tray, and its close ends the loop.
  if (ui.mw) ui.mw->close();
}

}  // namespace tessaline
