/*
 * Asks for confirmation, detaches the device on a background thread and brings the answer back to
 * the UI thread. A guard captured just before the request travels with it and decides whether the
 * answer still belongs to the current account. An answer that does ends the busy state and leads
 * to a logout, a message or the handling of an ended session.
 */
#include "vpn/client/cmd/tessaline/dialogs/device_removal_windows.h"

#include <utility>

#include <QWidget>

#include "vpn/client/cmd/tessaline/diag/diagnostic_windows.h"
#include "vpn/client/cmd/tessaline/dialogs/account_device_text.h"
#include "vpn/client/cmd/tessaline/dialogs/account_operation_windows.h"
#include "vpn/client/cmd/tessaline/dialogs/service_text.h"
#include "vpn/client/cmd/tessaline/ui/account_reset_windows.h"
#include "vpn/client/cmd/tessaline/ui/background_windows.h"
#include "vpn/client/cmd/tessaline/ui/desktop_dialogs_windows.h"
#include "vpn/client/cmd/tessaline/ui/status_windows.h"
#include "vpn/client/cmd/tessaline/ui/ui_sync_windows.h"

namespace tessaline {
namespace {

void finishDetach(clientUI& ui, const accountOperationGuard& guard, bool currentDevice,
                  const base::Error& err) {
  // An answer that arrives during a logout or after the account changed must not show messages or
  // log anybody out; it only gives up the busy state it may still hold.
  if (ui.accountLogoutInProgress || !accountOperationIsCurrent(ui, guard)) {
    diagnosticLogf(
        "discarded stale device detach response; generation=%d current=%d logout_in_progress=%t",
        guard.generation, ui.accountGeneration, ui.accountLogoutInProgress);
    releaseBusyOfStaleOperation(ui, guard);
    return;
  }
  setBusy(ui, false);
  if (!err) {
    // The device just removed is this one, so the local session is ended instead of showing the
    // success box.
    if (currentDevice) return forceRevokedDeviceLogout(ui);
    showMessageBox(ui.mw, "Устройство удалено", "Устройство удалено из аккаунта.", boxInformation);
    return;
  }
  // Comes before the error box, so an error that ended the session isn't also reported as a failed
  // removal.
  if (handleAccountSessionTermination(ui, err)) return;
  showMessageBox(ui.mw, "Удалить устройство", serviceTextLine(err.message()), boxError);
}

}  // namespace

void confirmDetachAccountDevice(clientUI& ui, const accountConnection& connection,
                                const accountDevice& device) {
  if (!showMessageBox(ui.mw, "Удалить устройство", accountDeviceRemovalQuestion(device),
                  boxWarningQuestion)) {
    return;
  }
  // The box ran a modal loop of its own: the window may be gone.
  if (!ui.mw) return;
  accountOperationGuard guard = captureAccountOperation(ui, connection.token);
  setBusy(ui, true);
  base::ContextPtr loop = uiLoopContext();
  // Connection, id and flag are copied because the caller's references may be gone before the
  // request ends; ui is held by reference and must outlive it.
  runInBackground([&ui, loop, guard, c = connection, id = device.ID, current = device.Current] {
    base::Error err = detachAccountDevice(c.gateway, c.fingerprint, c.token, id);
    uiSynchronizeWithin(loop, [&ui, guard, current, err = std::move(err)] {
      finishDetach(ui, guard, current, err);
    });
  });
}

}  // namespace tessaline
