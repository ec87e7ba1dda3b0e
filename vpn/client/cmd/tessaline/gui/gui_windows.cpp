#include "vpn/client/cmd/tessaline/gui/gui_windows.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

#include <QApplication>
#include <QWidget>

#include "base/utf16.h"
#include "platform/win/consoleapi.h"
#include "platform/win/shellapi.h"
#include "vpn/client/cmd/tessaline/account/protected_files.h"
#include "vpn/client/cmd/tessaline/account/service_endpoint.h"
#include "vpn/client/cmd/tessaline/diag/diagnostic_windows.h"
#include "vpn/client/cmd/tessaline/diag/dns_routing_log_windows.h"
#include "vpn/client/cmd/tessaline/gui/autoconnect_windows.h"
#include "vpn/client/cmd/tessaline/gui/beta_ui_windows.h"
#include "vpn/client/cmd/tessaline/gui/classic_window_windows.h"
#include "vpn/client/cmd/tessaline/settings/settings.h"
#include "vpn/client/cmd/tessaline/ui/controller_windows.h"
#include "vpn/client/cmd/tessaline/ui/desktop_dialogs_windows.h"
#include "vpn/client/cmd/tessaline/ui/monitoring_windows.h"
#include "vpn/client/cmd/tessaline/ui/native_texts_windows.h"
#include "vpn/client/cmd/tessaline/ui/powerbutton_windows.h"
#include "vpn/client/cmd/tessaline/ui/session_windows.h"
#include "vpn/client/cmd/tessaline/ui/status_windows.h"
#include "vpn/client/cmd/tessaline/ui/support_checks_windows.h"
#include "vpn/client/cmd/tessaline/ui/theme_windows.h"
#include "vpn/client/cmd/tessaline/ui/tray_windows.h"
#include "vpn/client/cmd/tessaline/ui/ui_sync_windows.h"
#include "vpn/client/cmd/tessaline/ui/update_checks_windows.h"
#include "vpn/client/cmd/tessaline/ui/upkeep_windows.h"
#include "vpn/client/cmd/tessaline/ui/window_handle_windows.h"
#include "vpn/client/cmd/tessaline/update/update_version.h"
#include "vpn/client/cmd/tessaline/worker/elevated_launch_windows.h"
#include "vpn/client/cmd/tessaline/worker/worker_launch_windows.h"

namespace tessaline {
namespace {

using namespace std::chrono_literals;

// Windows ends the process once a close handler returns, and at the latest
// after this long.
constexpr auto kCloseGrace = std::chrono::seconds(5);
// A pending connect reports within its own limits: the abort of a started
// worker and the stop of one that came up anyway, 20 s each.
constexpr auto kPendingConnectAtExit = std::chrono::milliseconds(45000);

// Never destroyed: the handler thread may still wait on it while the process ends.
struct closeRequests {
  std::mutex mu;
  std::condition_variable cv;
  bool requested = false;
  std::function<void()> onClose;
};

closeRequests& closing() {
  static closeRequests* state = new closeRequests();
  return *state;
}

win::BOOL onConsoleEvent(win::DWORD event) {
  closeRequests& c = closing();
  std::function<void()> notify;
  {
    std::lock_guard lock(c.mu);
    c.requested = true;
    notify = c.onClose;
  }
  if (notify) notify();
  // Ctrl-C leaves the process running: the client closes itself.
  if (event == win::CTRL_C_EVENT || event == win::CTRL_BREAK_EVENT) return win::TRUE;
  // Held while the window closes and the process finishes its way out.
  std::unique_lock lock(c.mu);
  c.cv.wait_for(lock, kCloseGrace, [] { return false; });
  return win::TRUE;
}

// The console's close, on the UI thread: the client leaves as by the tray's
// exit, stopping its tunnel on the way out.
void leaveOnConsoleClose(clientUI& ui) {
  diagnosticLogf("GUI shutdown requested; source=console tunnel_active=%t", ui.active != nullptr);
  ui.exitRequested = true;
  stopUpdateChecks(ui);
  QCoreApplication::exit(0);
}

// Routes console closes to this run's state while it lives.
class consoleCloseRoute {
 public:
  explicit consoleCloseRoute(clientUI& ui) {
    closeRequests& c = closing();
    std::lock_guard lock(c.mu);
    c.onClose = [&ui] { uiSynchronize([&ui] { leaveOnConsoleClose(ui); }); };
    if (c.requested) c.onClose();
  }
  ~consoleCloseRoute() {
    closeRequests& c = closing();
    std::lock_guard lock(c.mu);
    c.onClose = nullptr;
  }
  consoleCloseRoute(const consoleCloseRoute&) = delete;
  consoleCloseRoute& operator=(const consoleCloseRoute&) = delete;
};

// The toolkit's application object of this process; tests bring their own.
class toolkitApplication {
 public:
  toolkitApplication() {
    if (!QApplication::instance()) own_.emplace(argc_, argv_);
    QApplication::setQuitOnLastWindowClosed(false);
    installNativeTexts();
  }

 private:
  int argc_ = 1;
  char name_[10] = "tessaline";
  char* argv_[2] = {name_, nullptr};
  std::optional<QApplication> own_;
};

void loadLocalState(clientUI& ui) {
  loadedLogin remembered = loadRememberedLogin();
  ui.remembered.gateway = accountServiceEndpoint();
  ui.remembered.name = remembered.login.Name;
  ui.remembered.password = remembered.login.Password;
  ui.hasRemembered = remembered.found;
}

void stopTimers(clientUI& ui) {
  stopMonitoring(ui);
  stopAutoRefresh(ui);
  resetAccountWatch(ui.accountWatch);
  stopUpdateChecks(ui);
  stopSupportChecks(ui);
  stopPowerAnimation(ui);
}

// A second process of the same program, started plainly and not awaited.
base::Error startAgain() {
  auto exe = runningExecutable();
  if (!exe.ok()) return exe.error();
  auto file = base::toUtf16(*exe);
  if (!file.ok()) return file.error();
  std::u16string verb = u"open";
  win::SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.lpVerb = verb.c_str();
  info.lpFile = file->c_str();
  info.nShow = win::SW_SHOWNORMAL;
  if (!win::ShellExecuteExW(&info)) return base::winError(win::GetLastError());
  return {};
}

void leave(clientUI& ui, const std::shared_ptr<guiInstance>& instance) {
  disposeTray(ui);
  stopTimers(ui);
  cancelPendingConnectionAtExit(ui, kPendingConnectAtExit);
  if (ui.active) {
    if (base::Error err = Stop(*ui.active)) {
      diagnosticLogf("shutdown tunnel cleanup failed: %v", err);
    }
    ui.active = nullptr;
  }
  disposeImages(ui);
  if (!ui.restartRequested) return;
  if (instance) instance->Close();
  if (base::Error err = startAgain()) {
    showMessageBox(
        nullptr, "Тема Korvestane",
        "Тема сохранена. Запустите приложение снова, чтобы применить её: " + err.message(),
        boxInformation);
  }
}

}  // namespace

void holdCloseSignals() {
  static std::once_flag once;
  std::call_once(once, [] { win::SetConsoleCtrlHandler(onConsoleEvent, win::TRUE); });
}

void disposeImages(clientUI& ui) {
  disposeTray(ui);
  if (ui.listColorCleanup) {
    auto cleanup = std::move(ui.listColorCleanup);
    ui.listColorCleanup = nullptr;
    cleanup();
  }
  for (auto* image :
       {&ui.accountIcon, &ui.supportIcon, &ui.settingsIcon, &ui.speedTestIconLight,
        &ui.speedTestIconDark, &ui.powerOffIcon, &ui.powerWaitingDimIcon, &ui.powerWaitingIcon,
        &ui.powerOnIcon, &ui.powerFailedIcon, &ui.deviceWindowsIcon, &ui.deviceAndroidIcon,
        &ui.deviceLinuxIcon, &ui.deviceAppleIcon, &ui.deviceMobileIcon}) {
    image->reset();
  }
  ui.appIcon = QIcon();
  ui.betaBrandIcon = QIcon();
}

base::Error createWindowForPlatform(clientUI& ui, std::string_view platform) {
  return platform == "windows-beta" ? createBetaWindow(ui) : createClassicWindow(ui);
}

base::Error createWindow(clientUI& ui) {
  return createWindowForPlatform(ui, updatePlatform());
}

void runGUI(std::shared_ptr<guiInstance> instance) {
  // Closing the session (Ctrl-C, or the host ending the process politely)
  // ends the client through its normal way out.
  holdCloseSignals();
  toolkitApplication toolkit;

  clientUI ui;
  loadLocalState(ui);
  ui.settings = loadClientSettings();
  // With the journal off, what an earlier run wrote goes too.
  if (ui.settings.LogDNSRoutes) {
    setDNSRoutingLogEnabled(true);
  } else {
    removeDNSRoutingLog();
  }
  applyThemePalette(ui.settings.Theme);
  // Work handed back from here on runs once the loop below turns.
  uiLoopStarted();
  consoleCloseRoute route(ui);

  if (base::Error err = createWindow(ui)) {
    uiLoopEnded();
    showMessageBox(nullptr, "Korvestane VPN", "Не удалось создать окно: " + err.message(),
                   boxError);
    disposeImages(ui);
    return;
  }
  if (instance) {
    instance->watchActivation([&ui] {
      uiSynchronize([&ui] {
        diagnosticLogf("gui main window restored after activation");
        restoreFromTray(ui);
      });
    });
  }
  if (!ui.settings.StartMinimized) {
    ui.mw->show();
    hideAutomaticKeyboardFocusCue(ui.mw);
  }
  // The beta window themes itself while it is built.
  if (updatePlatform() != "windows-beta") {
    applyWindowTheme(hwndOf(ui.mw), darkThemeActive);
    ui.listColorCleanup = installDarkListBoxColors(hwndOf(ui.mw));
  }
  startPowerAnimation(ui);
  setStatus(ui, "VPN выключен", "Войдите в аккаунт, чтобы получить доступные серверы.",
            mutedTextColor);
  refreshProviderIP(ui);
  updateControls(ui);
  startUpdateChecks(ui);
  startSupportChecks(ui);
  if (ui.settings.AutoStart) {
    if (auto session = loadLastSession()) beginValidatedAutoConnect(ui, *session);
  }

  diagnosticLogf("GUI message loop started");
  const int code = QApplication::exec();
  uiLoopEnded();
  diagnosticLogf(
      "GUI message loop exited; code=%d exit_requested=%t restart_requested=%t tunnel_active=%t "
      "close_to_tray=%t",
      code, ui.exitRequested, ui.restartRequested, ui.active != nullptr,
      ui.settings.closeToTrayEnabled());
  leave(ui, instance);
  delete ui.mw.data();
}

}  // namespace tessaline
