/*
 * Takes a connected tunnel down in three steps: beginDisconnect clears the connection from
 * clientUI, runDisconnect stops the worker on a background task, and applyDisconnect shows the
 * outcome through the UI loop. The disconnectTicket carries what was cleared, so a failed stop can
 * put the tunnel back and make the next attempt a repairing one. Its account generation lets a
 * late result be dropped once the account has changed or a logout has begun.
 */
#include "vpn/client/cmd/tessaline/ui/disconnect_windows.h"

#include <thread>
#include <utility>

#include <QLabel>

#include "vpn/client/cmd/tessaline/diag/diagnostic_windows.h"
#include "vpn/client/cmd/tessaline/routing/traffic_policy.h"
#include "vpn/client/cmd/tessaline/ui/monitoring_windows.h"
#include "vpn/client/cmd/tessaline/ui/session_windows.h"
#include "vpn/client/cmd/tessaline/ui/status_windows.h"
#include "vpn/client/cmd/tessaline/ui/ui_sync_windows.h"
#include "vpn/client/cmd/tessaline/ui/widget_style_windows.h"
#include "vpn/client/cmd/tessaline/ui/window_handle_windows.h"
#include "vpn/client/cmd/tessaline/worker/worker_launch_windows.h"
#include "vpn/client/cmd/tessaline/worker/worker_retry_stop_windows.h"

namespace tessaline {
namespace {

// What a disconnect keeps of the connection, to put it back when the worker
// does not confirm.
struct disconnectTicket {
  // Shared ownership keeps the tunnel alive while ui.active is null.
  std::shared_ptr<tunnel> worker;
  uint64_t generation = 0;
  // Copied from ui.disconnectRetry; selects the stop with recovery instead of the plain one.
  bool repair = false;
  std::chrono::system_clock::time_point connectedAt;
};

bool disconnectOperationIsCurrent(const clientUI& ui, uint64_t generation) {
  return generation == ui.accountGeneration && !ui.accountLogoutInProgress;
}

void setLabel(QLabel* label, const char* text) {
  if (label) label->setText(qtText(text));
}

void applyDisconnect(clientUI& ui, const disconnectTicket& ticket, const base::Error& err) {
  // A stale result returns before touching ui, so it cannot put an old account's tunnel back over
  // the current state.
  if (!disconnectOperationIsCurrent(ui, ticket.generation)) {
    diagnosticLogf(
        "discarded stale disconnect result; generation=%d current=%d logout_in_progress=%t err=%v",
        ticket.generation, ui.accountGeneration, ui.accountLogoutInProgress, err);
    return;
  }
  if (err) {
    // The worker may still be running, so it becomes active again with its original start time,
    // and the user can press disconnect once more.
    ui.active = ticket.worker;
    ui.connectedAt = ticket.connectedAt;
    // The next beginDisconnect copies this into its ticket as repair.
    ui.disconnectRetry = true;
    setBusy(ui, false);
    setVPNError(ui, "Отключение не завершено", err.message());
    return;
  }
  // Reached only after a confirmed stop; a failed one keeps the saved session.
  clearLastSession();
  setLabel(ui.externalIPValue, "—");
  setLabel(ui.durationValue, "00:00:00");
  setLabel(ui.serverValue, "—");
  setLabel(ui.locationValue, "—");
  if (ui.protectionValue) {
    ui.protectionValue->setText(
        qtText(protectionLabel(ui.settings, ui.settings.killSwitchEnabled())));
  }
  setBusy(ui, false);
  setStatus(ui, "VPN выключен",
            "Серверы сохранены — можно подключиться снова без повторного входа.", mutedTextColor);
  refreshProviderIP(ui);
}

void runDisconnect(clientUI& ui, base::ContextPtr loop, disconnectTicket ticket, win::HWND owner) {
  base::Error err;
  if (ticket.repair) {
    diagnosticLogf("manual disconnect recovery requested");
    err = retryStopWithRecoveryOwned(ticket.worker.get(), tunnelStopLimit, owner);
  } else {
    err = stopWithTimeout(*ticket.worker, tunnelStopLimit);
  }
  if (err) {
    diagnosticLogf("disconnect failed: %v", err);
  } else {
    diagnosticLogf("disconnected");
  }
  // This task leaves the fields of ui alone and hands ticket and error by value to
  // applyDisconnect.
  uiSynchronizeWithin(loop, [&ui, ticket, err] { applyDisconnect(ui, ticket, err); });
}

}  // namespace

void beginDisconnect(clientUI& ui) {
  if (!ui.active) return;
  // Must be filled before the lines below clear these fields, or there would be nothing to
  // restore.
  disconnectTicket ticket{ui.active, ui.accountGeneration, ui.disconnectRetry, ui.connectedAt};
  stopMonitoring(ui);
  // From here a second press finds no active tunnel and returns at the top, so one tunnel is not
  // stopped twice in parallel.
  ui.active = nullptr;
  ui.disconnectRetry = false;
  ui.connectedAt = {};
  ui.connectivityProblem.clear();
  setBusy(ui, true);
  setStatus(ui, "Отключение", "Возвращаю сетевые маршруты и DNS Windows…", warningColor);
  // The loop context and the owner's window handle are captured here, before the task starts, so
  // the task does not query the widget.
  ui.work.start(
      [&ui, loop = uiLoopContext(), ticket = std::move(ticket), owner = hwndOf(ui.mw)]() mutable {
        runDisconnect(ui, loop, std::move(ticket), owner);
      });
}

}  // namespace tessaline
