// The forced logout: the window leaves the account at once, and whatever ran
// for it (a connected tunnel, a pending connect) is cleaned up in the
// background under busy.
#include <memory>
#include <string>
#include <utility>

#include <QLabel>

#include "vpn/client/cmd/tessaline/account/account_errors.h"
#include "vpn/client/cmd/tessaline/diag/diagnostic_windows.h"
#include "vpn/client/cmd/tessaline/ui/account_reset_windows.h"
#include "vpn/client/cmd/tessaline/ui/background_windows.h"
#include "vpn/client/cmd/tessaline/ui/controller_windows.h"
#include "vpn/client/cmd/tessaline/ui/monitoring_windows.h"
#include "vpn/client/cmd/tessaline/ui/status_windows.h"
#include "vpn/client/cmd/tessaline/ui/ui_sync_windows.h"
#include "vpn/client/cmd/tessaline/ui/upkeep_windows.h"
#include "vpn/client/cmd/tessaline/ui/widget_style_windows.h"

namespace tessaline {
namespace {

constexpr const char* kRevokedTitle = "Устройство удалено из аккаунта";
constexpr const char* kRevokedText =
    "VPN-сессия завершена. При повторном входе мы отправим письмо для подтверждения устройства.";
constexpr const char* kExpiredTitle = "Сессия аккаунта завершена";
constexpr const char* kExpiredText =
    "Срок сессии истёк. Войдите в аккаунт снова. Сохранённые данные входа оставлены на этом "
    "компьютере.";

using doneChannel = std::shared_ptr<base::Channel<base::Error>>;

// The tunnel itself keeps running: the caller receives the reference and has to see to its stop.
// The result is null when nothing was connected, and the timer start, the problem text and the
// monitoring are cleared in either case.
std::shared_ptr<tunnel> detachTunnel(clientUI& ui) {
  std::shared_ptr<tunnel> detached = std::move(ui.active);
  ui.active = nullptr;
  ui.connectedAt = {};
  ui.connectivityProblem.clear();
  stopMonitoring(ui);
  return detached;
}

void finishLogoutTeardown(clientUI& ui, uint64_t generation, const doneChannel& done,
                          const base::Error& err, const std::string& title,
                          const std::string& text) {
  // A later account reset raises accountGeneration and makes this result stale. A teardown begun
  // at generation 5 that ends when the counter stands at 6 leaves busy and status to whoever now
  // owns the window.
  if (generation != ui.accountGeneration) return;
  // Compared first, so that the channel of a newer connect is not dropped along with the old one.
  if (done && done == ui.connectionDone) ui.connectionDone = nullptr;
  setBusy(ui, false);
  if (err) {
    setVPNError(ui, "Отключение не завершено", err.message());
    return;
  }
  setStatus(ui, title, text, warningColor);
}

}  // namespace

base::Error coordinateAccountLogoutTeardown(const doneChannel& done,
                                            const std::shared_ptr<tunnel>& detached) {
  base::Error attempt;
  if (done) {
    // The attempt reports within its own limits; a closed channel reports nothing.
    if (auto v = done->recv()) attempt = *v;
  }
  // Only a connected tunnel is detached, and a connect is pending only
  // without one; should both ever meet, neither worker is left running.
  base::Error stopped = detached ? Stop(*detached) : base::Error();
  // A failed attempt does not skip the stop; both outcomes reach the caller in one error.
  return base::join(attempt, stopped);
}

void forceAccountLogout(clientUI& ui, const std::string& title, const std::string& text,
                        bool keepRememberedLogin) {
  // A repeat call ends here, so a second report of the same ended session neither resets the state
  // again nor replaces the text.
  if (ui.accountLogoutInProgress) return;
  ui.accountLogoutInProgress = true;
  stopAutoRefresh(ui);
  resetAccountWatch(ui.accountWatch);
  closeSecondaryForms(ui);
  // Both handles are taken out of the window before the reset; these locals are what the
  // background clean-up carries on with.
  doneChannel done = cancelPendingConnectionForAccountLogout(ui);
  std::shared_ptr<tunnel> detached = detachTunnel(ui);

  resetAccountState(ui, keepRememberedLogin);
  if (ui.externalIPValue) ui.externalIPValue->setText(qtText("—"));
  if (ui.durationValue) ui.durationValue->setText(qtText("00:00:00"));
  setStatus(ui, title, text, warningColor);
  // With nothing to wait for, no background task starts, and busy must end here because
  // finishLogoutTeardown will not run.
  if (!detached && !done) {
    setBusy(ui, false);
    return;
  }

  // Read after resetAccountState has raised the counter. If it goes from 4 to 5 there, 5 is
  // captured; a 4 read earlier would never match in finishLogoutTeardown, and the window would
  // stay busy.
  uint64_t generation = ui.accountGeneration;
  setBusy(ui, true);
  // The title and text are captured by value, since the caller's strings may be gone when the
  // thread runs. The loop context is taken here, on the calling thread, before the task starts.
  runInBackground([&ui, loop = uiLoopContext(), generation, done, detached, title, text] {
    base::Error err = coordinateAccountLogoutTeardown(done, detached);
    if (err) diagnosticLogf("revoked account tunnel cleanup failed: %v", err);
    uiSynchronizeWithin(loop, [&ui, generation, done, err, title, text] {
      finishLogoutTeardown(ui, generation, done, err, title, text);
    });
  });
}

void forceRevokedDeviceLogout(clientUI& ui) {
  forceAccountLogout(ui, kRevokedTitle, kRevokedText, false);
}

// Unlike a revoked device, an expired session keeps the remembered login, so the reset can fill
// the sign-in card with it.
void forceExpiredAccountLogout(clientUI& ui) {
  forceAccountLogout(ui, kExpiredTitle, kExpiredText, true);
}

// True tells the caller that the error has been answered with a logout, also when one was already
// in progress; with false the error is still the caller's to handle.
bool handleAccountSessionTermination(clientUI& ui, const base::Error& err) {
  if (base::is(err, errAccountSessionRevoked())) {
    forceRevokedDeviceLogout(ui);
    return true;
  }
  if (base::is(err, errAccountSessionExpired())) {
    forceExpiredAccountLogout(ui);
    return true;
  }
  return false;
}

}  // namespace tessaline
