#include "vpn/client/cmd/tessaline/ui/update_checks_windows.h"

#include <filesystem>
#include <thread>
#include <utility>

#include <QLabel>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include "base/format.h"
#include "base/strings.h"
#include "base/utf16.h"
#include "platform/win/exec.h"
#include "platform/win/processthreadsapi.h"
#include "platform/win/winuser.h"
#include "vpn/client/cmd/tessaline/account/service_endpoint.h"
#include "vpn/client/cmd/tessaline/account/service_trust.h"
#include "vpn/client/cmd/tessaline/common/local_files.h"
#include "vpn/client/cmd/tessaline/common/running_executable.h"
#include "vpn/client/cmd/tessaline/diag/diagnostic_windows.h"
#include "vpn/client/cmd/tessaline/ui/desktop_dialogs_windows.h"
#include "vpn/client/cmd/tessaline/ui/monitoring_windows.h"
#include "vpn/client/cmd/tessaline/ui/session_windows.h"
#include "vpn/client/cmd/tessaline/ui/status_windows.h"
#include "vpn/client/cmd/tessaline/ui/tray_windows.h"
#include "vpn/client/cmd/tessaline/ui/ui_sync_windows.h"
#include "vpn/client/cmd/tessaline/ui/update_action_windows.h"
#include "vpn/client/cmd/tessaline/ui/window_handle_windows.h"
#include "vpn/client/cmd/tessaline/update/update_check.h"
#include "vpn/client/cmd/tessaline/update/update_check_coordinator.h"
#include "vpn/client/cmd/tessaline/update/update_download.h"
#include "vpn/client/cmd/tessaline/update/update_version.h"
#include "vpn/client/cmd/tessaline/worker/run_folder_windows.h"
#include "vpn/client/cmd/tessaline/worker/worker_generations_windows.h"
#include "vpn/client/cmd/tessaline/worker/worker_retry_stop_windows.h"
#include "vpn/client/cmd/tessaline/worker/worker_stop_windows.h"

namespace tessaline {
namespace {

using namespace std::chrono_literals;
using doneChannel = std::shared_ptr<base::Channel<base::Error>>;

constexpr auto kCheckInterval = 900s;
constexpr auto kTeardownLimit = 20s;
constexpr const char* kBoxTitle = "Обновление Korvestane";
constexpr const char* kUpdateBalloonTitle = "Обновление Korvestane VPN";

std::shared_ptr<updateCheckCoordinator> coordinatorOf(clientUI& ui) {
  if (!ui.updateChecks) ui.updateChecks = std::make_shared<updateCheckCoordinator>();
  return ui.updateChecks;
}

bool anyUpdateWork(const clientUI& ui) {
  return ui.updateCheckBusy || ui.updatePreflightBusy || ui.updateInstallBusy;
}

// The pin the user confirmed for exactly this gateway text; empty for none.
std::string pinOf(const std::string& gateway) {
  auto store = openPinStore();
  if (!store.ok()) return "";
  auto pin = store->get(gateway);
  return pin ? *pin : "";
}

std::string fileNameOf(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

void setUpdateLabel(clientUI& ui, const std::string& text) {
  if (ui.updateLabel) ui.updateLabel->setText(QString::fromStdString(text));
}
void showCard(clientUI& ui, bool shown) {
  if (ui.updateCard) ui.updateCard->setVisible(shown);
}
void showAction(clientUI& ui, bool shown) {
  if (ui.updateBtn) ui.updateBtn->setVisible(shown);
}

bool showBox(clientUI& ui, const std::string& text, win::UINT style) {
  return showMessageBox(ui.mw, kBoxTitle, text, style);
}

void forgetDownload(clientUI& ui) {
  ui.updatePath.clear();
  ui.pendingUpdate = updateManifest{};
  showAction(ui, false);
}

// A failure (the file already gone, say) changes nothing for the user.
void deletePath(const std::string& path) {
  (void)deleteFile(path);
}

// The check's result, on the UI thread.
void applyCheckResult(clientUI& ui, const updateCheckLease& lease, const updateCheckOutcome& out) {
  if (!coordinatorOf(ui)->canApply(lease)) return;
  ui.updateCheckBusy = false;
  const std::string& version = out.manifest.LatestVersion;
  if (out.manifest.UpdateAvailable) {
    showCard(ui, true);
    std::string balloon;
    if (out.err || out.path.empty()) {
      setUpdateLabel(ui, "Доступна версия " + version +
                             ", но загрузить её не удалось. Проверка повторится позже.");
      showAction(ui, false);
      balloon =
          "Доступна версия " + version + ". Откройте Korvestane, чтобы установить обновление.";
    } else {
      ui.updatePath = out.path;
      ui.pendingUpdate = out.manifest;
      setUpdateLabel(ui, "Версия " + version + " загружена и проверена по SHA-256.");
      showAction(ui, true);
      balloon = "Версия " + version + " загружена и готова к установке.";
    }
    if (ui.tray && ui.lastUpdateNotified != version) {
      ui.lastUpdateNotified = version;
      showTrayBalloon(ui, kUpdateBalloonTitle, balloon);
    }
  } else if (!out.err) {
    forgetDownload(ui);
    showCard(ui, false);
    ui.lastUpdateNotified.clear();
  }
  updateControls(ui);
}

// Every 15 minutes until updateStop is closed.
void startPeriodicChecks(clientUI& ui) {
  base::ContextPtr stop = ui.updateStop.done;
  base::ContextPtr loop = uiLoopContext();
  ui.work.start([&ui, stop, loop] {
    while (!stop->waitFor(kCheckInterval)) {
      uiSynchronizeWithin(loop, [&ui, stop] {
        if (!stop->done()) checkForUpdateAsync(ui, accountServiceEndpoint());
      });
    }
  });
}

struct preflightOutcome {
  base::Error err;
  bool fetchFailed = false;
  std::string path;
  std::string confirmation;
  updateManifest fresh;
};

void applyPreflight(clientUI& ui, const preflightOutcome& out) {
  ui.updatePreflightBusy = false;
  updateControls(ui);
  if (out.err) {
    diagnosticLogf("update pre-install verification failed: %v", out.err);
    if (out.fetchFailed) {
      setUpdateLabel(ui, "Не удалось повторно проверить релиз: " + out.err.message() +
                             ". Загруженный файл сохранён; попробуйте ещё раз.");
      showAction(ui, true);
    } else {
      forgetDownload(ui);
      setUpdateLabel(ui, "Установка отменена: " + out.err.message());
      deletePath(out.path);
    }
    updateControls(ui);
    return;
  }
  QPointer<QWidget> window = ui.mw;
  bool confirmed = showBox(ui, out.confirmation, boxQuestion);
  // The box ran a loop of its own: the window or the download may be gone.
  if (!window || ui.updatePath != out.path) return;
  if (confirmed) {
    launchVerifiedUpdate(ui, out.path, out.fresh);
  } else {
    diagnosticLogf("update installation cancelled by user; path=%s", fileNameOf(out.path));
  }
}

struct teardownOutcome {
  doneChannel done;
  base::Error err;
  updateTeardownResult teardown;
  std::shared_ptr<tunnel> detached;
  std::chrono::system_clock::time_point connectedAt;
  bool verificationFailed = false;
  std::string path;
};

void applyTeardown(clientUI& ui, const teardownOutcome& out) {
  ui.updateInstallBusy = false;
  if (out.done && out.done == ui.connectionDone) ui.connectionDone.reset();
  if (!out.err) {
    ui.exitRequested = true;
    stopUpdateChecks(ui);
    if (ui.mw)
      QTimer::singleShot(0, ui.mw, [w = ui.mw] {
        if (w) w->close();
      });
    return;
  }
  bool restored = out.teardown.Err && out.detached && !out.teardown.ActiveStopped;
  if (restored) {
    ui.active = out.detached;
    ui.connectedAt = out.connectedAt;
    ui.disconnectRetry = true;
  }
  setBusy(ui, false);
  updateControls(ui);
  if (restored) {
    setStatusWithPowerFailure(ui, "Отключение не завершено", out.teardown.Err.message(), errorColor,
                              true);
  } else {
    if (ui.externalIPValue) ui.externalIPValue->setText("—");
    if (ui.durationValue) ui.durationValue->setText("00:00:00");
    if (ui.serverValue) ui.serverValue->setText("—");
    if (ui.locationValue) ui.locationValue->setText("—");
    setStatusWithPowerFailure(
        ui, "Обновление не запущено",
        "VPN отключён; повторите обновление после устранения указанной ошибки.", errorColor, false);
  }
  setUpdateLabel(ui, "Установка не запущена: " + out.err.message());
  if (out.verificationFailed) {
    deletePath(out.path);
    forgetDownload(ui);
  }
  updateControls(ui);
  diagnosticLogf("verified updater not started: %v", out.err);
  showBox(ui, "Не удалось безопасно запустить обновление:\n\n" + out.err.message(), boxError);
}

// Starts the downloaded release as the installer while the held handle
// keeps anyone from changing it between the last check and the start.
base::Error startInstaller(const heldUpdateFile& held, const std::string& exe,
                           const updateManifest& manifest) {
  win::exec::Command cmd;
  cmd.program = held.path();
  cmd.args = {"-install-update",         exe,
              "-wait-update-pid",        std::to_string(win::GetCurrentProcessId()),
              "-expected-update-sha256", base::toLowerASCII(manifest.SHA256)};
  auto started = win::exec::start(cmd);
  return started.ok() ? base::Error() : started.error();
}

void runVerifiedUpdate(clientUI& ui, const base::ContextPtr& loop, std::string path,
                       updateManifest manifest, std::shared_ptr<tunnel> detached, bool retry,
                       std::chrono::system_clock::time_point connectedAt, doneChannel done,
                       win::HWND owner) {
  auto began = std::chrono::steady_clock::now();
  auto elapsed = [&] { return base::roundDuration(std::chrono::steady_clock::now() - began, 1ms); };
  teardownOutcome out{done, {}, {}, detached, connectedAt, false, path};
  auto dir = runDir();
  if (!dir.ok()) {
    out.teardown = {dir.error(), detached == nullptr};
  } else {
    out.teardown = coordinateUpdateTeardownDetailedRetryOwned(
        done, detached, retry, *dir, kTeardownLimit, kTeardownLimit, owner);
  }
  if (out.teardown.Err) {
    diagnosticLogf("update tunnel cleanup failed; duration=%s err=%v", elapsed(), out.teardown.Err);
  }
  if (out.teardown.ActiveStopped) clearLastSession();
  out.err = out.teardown.Err;
  if (!out.err) diagnosticLogf("update tunnel cleanup confirmed; duration=%s", elapsed());
  std::string exe;
  if (!out.err) {
    auto running = runningExecutable();
    if (running.ok())
      exe = *running;
    else
      out.err = running.error();
  }
  heldUpdateFile held;
  if (!out.err) {
    auto opened = heldUpdateFile::open(path);
    base::Error verified = opened.ok() ? verifyHeldUpdate(*opened, manifest) : opened.error();
    if (verified) {
      out.err = verified;
      out.verificationFailed = true;
    } else {
      held = std::move(*opened);
    }
  }
  if (!out.err) {
    out.err = startInstaller(held, exe, manifest);
    if (!out.err) {
      diagnosticLogf("verified updater started after confirmed teardown; path=%s",
                     fileNameOf(path));
    }
  }
  held.close();
  uiSynchronizeWithin(loop, [&ui, out] { applyTeardown(ui, out); });
}

}  // namespace

bool updateActionAvailable(const clientUI& ui) {
  return !anyUpdateWork(ui) && !base::trimSpace(ui.updatePath).empty();
}

void startUpdateChecks(clientUI& ui) {
  if (ui.updateStop) return;
  coordinatorOf(ui)->start();
  ui.updateCheckBusy = false;
  ui.updateStop = newStopSignal();
  checkForUpdateAsync(ui, accountServiceEndpoint());
  startPeriodicChecks(ui);
}

void stopUpdateChecks(clientUI& ui) {
  coordinatorOf(ui)->stop();
  closeAndClear(ui.updateStop);
}

void checkForUpdateAsync(clientUI& ui, const std::string& gateway) {
  if (base::trimSpace(gateway).empty()) return;
  auto checks = coordinatorOf(ui);
  auto begun = checks->begin(anyUpdateWork(ui));
  if (!begun.second) return;
  updateCheckLease lease = begun.first;
  ui.updateCheckBusy = true;
  updateControls(ui);
  std::string pin = pinOf(gateway);
  base::ContextPtr loop = uiLoopContext();
  ui.work.start([&ui, loop, checks, lease, gateway, pin] {
    updateCheckOutcome out = runUpdateCheck(*checks, lease, gateway, pin);
    if (!out.current) return;
    uiSynchronizeWithin(loop, [&ui, lease, out] { applyCheckResult(ui, lease, out); });
  });
}

void showVersionNotice(clientUI& ui, const loginResponse& answer) {
  const std::string& recommended = answer.RecommendedClientVersion;
  if (recommended.empty() || !versionLess(clientVersion(), recommended)) return;
  setUpdateLabel(ui, "Доступна версия " + recommended + ". Загружаю обновление…");
  showCard(ui, true);
  checkForUpdateAsync(ui, ui.credentials.gateway);
}

void launchUpdate(clientUI& ui) {
  if (!updateActionAvailable(ui)) return;
  updateManifest pending = ui.pendingUpdate;
  if (ui.updatePath.empty() || pending.LatestVersion.empty()) return;
  std::string gateway = base::trimSpace(ui.credentials.gateway).empty() ? accountServiceEndpoint()
                                                                        : ui.credentials.gateway;
  std::string pin = pinOf(gateway);
  ui.updatePreflightBusy = true;
  updateControls(ui);
  setUpdateLabel(ui, "Повторно проверяю релиз, источник и SHA-256…");
  std::string path = ui.updatePath;
  base::ContextPtr loop = uiLoopContext();
  ui.work.start([&ui, loop, gateway, pin, pending, path] {
    preflightOutcome out;
    out.path = path;
    out.confirmation =
        "Релиз, источник и SHA-256 проверены. Запустить обновление? Текущее приложение будет "
        "закрыто.";
    auto fresh = fetchUpdateManifest(gateway, pin);
    if (!fresh.ok()) {
      out.err = fresh.error();
      out.fetchFailed = true;
    } else {
      out.fresh = *fresh;
      out.err = validateCurrentUpdateManifest(pending, *fresh);
      if (!out.err) out.err = verifyDownloadedUpdateArtifact(path, *fresh);
    }
    uiSynchronizeWithin(loop, [&ui, out] { applyPreflight(ui, out); });
  });
}

std::shared_ptr<base::Channel<base::Error>> cancelPendingConnectionForUpdate(clientUI& ui) {
  doneChannel done = ui.connectionDone;
  if (ui.connectionCancel) {
    closeAndClear(ui.connectionCancel);
    ++ui.connectionAttempt;
    diagnosticLogf("update preparation cancelled pending connection");
  }
  return done;
}

void launchVerifiedUpdate(clientUI& ui, const std::string& path, const updateManifest& manifest) {
  if (anyUpdateWork(ui) || base::trimSpace(path).empty()) return;
  diagnosticLogf("update installation confirmed by user; path=%s tunnel_active=%t",
                 fileNameOf(path), ui.active != nullptr);
  if (base::Error err = verifyDownloadedUpdateArtifact(path, manifest)) {
    diagnosticLogf("update post-confirmation verification failed: %v", err);
    showBox(ui,
            "Установка отменена: загруженный файл изменился после проверки.\n\n" + err.message(),
            boxError);
    deletePath(path);
    forgetDownload(ui);
    updateControls(ui);
    return;
  }
  win::HWND owner = ui.mw ? hwndOf(ui.mw) : nullptr;
  doneChannel done = cancelPendingConnectionForUpdate(ui);
  std::shared_ptr<tunnel> detached = ui.active;
  bool retry = ui.disconnectRetry;
  auto connectedAt = ui.connectedAt;
  ui.active.reset();
  ui.disconnectRetry = false;
  ui.connectedAt = {};
  ui.connectivityProblem.clear();
  stopMonitoring(ui);
  ui.updateInstallBusy = true;
  if (ui.updateBtn) ui.updateBtn->setEnabled(false);
  ui.busy = true;
  updateControls(ui);
  setStatusWithPowerFailure(ui, "Подготовка обновления",
                            "Сначала безопасно отключаю VPN и возвращаю маршруты Windows…",
                            warningColor, false);
  ui.work.start(
      [&ui, loop = uiLoopContext(), path, manifest, detached, retry, connectedAt, done, owner] {
        runVerifiedUpdate(ui, loop, path, manifest, detached, retry, connectedAt, done, owner);
      });
}

base::Error waitForPendingConnectionCancellation(const doneChannel& done,
                                                 std::chrono::nanoseconds limit) {
  if (!done) return base::Error();
  auto value = done->recvFor(limit);
  if (value) return *value;
  if (done->closed()) return base::Error();
  return base::errorf("незавершённое VPN-подключение не остановилось за %s; установщик не запущен",
                      base::roundDuration(limit, 1s));
}

updateTeardownResult coordinateUpdateTeardownDetailedRetryOwned(
    const doneChannel& done, const std::shared_ptr<tunnel>& t, bool retry,
    const std::string& runFolder, std::chrono::nanoseconds waitLimit,
    std::chrono::nanoseconds stopLimit, win::HWND owner) {
  if (base::Error err = waitForPendingConnectionCancellation(done, waitLimit)) {
    return {err, t == nullptr};
  }
  if (t) {
    base::Error stopped = retry ? retryStopWithRecoveryOwned(t.get(), stopLimit, owner)
                                : stopWithTimeout(*t, stopLimit);
    if (stopped) return {stopped, false};
  }
  return {previousTunnelWorkersStop()(runFolder, stopLimit, owner), true};
}

}  // namespace tessaline
