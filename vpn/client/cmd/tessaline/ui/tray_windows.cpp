/*
 * Keeps the client reachable from the notification area while its main window is hidden. The
 * icon's mouse messages arrive at a hidden widget whose window procedure is replaced, and a map
 * leads from that window back to the icon object. An event filter on the main window sends its
 * close to handleMainWindowClose, which either hides the window or lets the program end. The state
 * that decides this, such as exitRequested, the last click and the shown hint, lives in clientUI,
 * which must outlive the icon.
 */
#include "vpn/client/cmd/tessaline/ui/tray_windows.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <string_view>
#include <utility>

#include <QAction>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QCursor>
#include <QEvent>
#include <QFont>
#include <QMenu>
#include <QObject>
#include <QWidget>

#include "base/utf16.h"
#include "platform/win/desktop_widgets.h"
#include "vpn/client/cmd/tessaline/account/service_endpoint.h"
#include "vpn/client/cmd/tessaline/diag/diagnostic_windows.h"
#include "vpn/client/cmd/tessaline/ui/powerbutton_windows.h"
#include "vpn/client/cmd/tessaline/ui/update_checks_windows.h"
#include "vpn/client/cmd/tessaline/ui/widget_style_windows.h"
#include "vpn/client/cmd/tessaline/ui/window_handle_windows.h"

namespace tessaline {
namespace {

constexpr win::UINT kTrayMessage = win::WM_APP + 1;
constexpr const char* kTrayTip = "Korvestane VPN";
constexpr const char* kBalloonTitle = "Korvestane VPN свёрнут в трей";
constexpr const char* kBalloonConnected =
    "VPN остаётся подключённым. Для завершения выберите «Выход» в меню значка.";
constexpr const char* kBalloonIdle =
    "Приложение продолжает работать. Для завершения выберите «Выход» в меню значка.";

// The icons by the window that hears them; UI thread only.
std::map<win::HWND, trayIcon*>& iconsByWindow() {
  // Never destroyed, so the window procedure can still look itself up while the process is
  // exiting.
  static auto* m = new std::map<win::HWND, trayIcon*>();
  return *m;
}

// Copies text into a fixed field, cut to fit with its terminating zero.
template <size_t N>
void setField(win::WCHAR (&field)[N], const std::string& text) {
  // Text that cannot be converted becomes an empty field. A field of 64 units takes at most 63 of
  // text.
  std::u16string wide = base::toUtf16(text).valueOr(u"");
  size_t n = std::min(wide.size(), N - 1);
  // A cut never leaves half a surrogate pair behind.
  if (n > 0 && n < wide.size() && wide[n - 1] >= 0xD800 && wide[n - 1] < 0xDC00) --n;
  std::memcpy(field, wide.data(), n * sizeof(win::WCHAR));
  field[n] = 0;
}

// Has to be called right after the failed call, since the next Windows call may overwrite the
// code.
base::Error lastError() {
  return base::winError(win::GetLastError());
}

void stopUpdatesAndEnd(clientUI& ui) {
  // Once this is set, a later close of the main window is accepted instead of being turned into a
  // hide.
  ui.exitRequested = true;
  stopUpdateChecks(ui);
}

// The main window's closing event, handed to handleMainWindowClose.
class closeFilter : public QObject {
 public:
  explicit closeFilter(clientUI& ui) : ui_(ui) {}
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::Close || watched != ui_.mw.data()) return false;
    if (!handleMainWindowClose(ui_)) {
      // Ignoring the event keeps the window open, and returning true keeps the window's own
      // handler from seeing it. Returning false below lets the close run its normal course.
      event->ignore();
      return true;
    }
    // A closed main window ends the message loop, as on Windows.
    QCoreApplication::exit(0);
    return false;
  }

 private:
  clientUI& ui_;
};

}  // namespace

// Returns a reference, so a function assigned through it is used from the next click on. The
// default clock is steady, so changes of the system time cannot fake or hide a double click.
std::function<std::chrono::steady_clock::time_point()>& trayClickClock() {
  static std::function<std::chrono::steady_clock::time_point()> clock = [] {
    return std::chrono::steady_clock::now();
  };
  return clock;
}

trayIcon::trayIcon(clientUI& ui) : ui_(ui), messages_(std::make_unique<QWidget>()) {}

// Also cleans up after a create that failed halfway, which is why each step checks whether its
// part exists. The icon is deleted first, while its window and picture are still there. With the
// map entry gone, messages sent while the widget is being destroyed get the default handling
// rather than reaching a half-destroyed object.
trayIcon::~trayIcon() {
  if (added_) {
    win::NOTIFYICONDATAW data{};
    (void)notify(win::NIM_DELETE, data);
  }
  if (picture_) win::DestroyIcon(picture_);
  if (closeFilter_ && ui_.mw) ui_.mw->removeEventFilter(closeFilter_.get());
  iconsByWindow().erase(window());
}

win::HWND trayIcon::window() const {
  return hwndOf(messages_.get());
}

base::Error trayIcon::notify(win::DWORD message, win::NOTIFYICONDATAW& data) {
  // Window and ID together identify the icon, so every message has to carry the same pair that
  // NIM_ADD used.
  data.cbSize = sizeof data;
  data.hWnd = window();
  data.uID = kTrayIconID;
  if (!win::Shell_NotifyIconW(message, &data)) return lastError();
  return {};
}

// Builds the icon step by step. Each early return drops the only reference, and the destructor
// then undoes what was done so far.
base::Result<std::shared_ptr<trayIcon>> trayIcon::create(clientUI& ui) {
  std::shared_ptr<trayIcon> icon(new trayIcon(ui));
  win::HWND window = icon->window();
  icon->previous_ = reinterpret_cast<win::WNDPROC>(win::SetWindowLongPtrW(
      window, win::GWLP_WNDPROC, reinterpret_cast<win::LONG_PTR>(&trayIcon::procedure)));
  if (!icon->previous_) return base::wrap("create tray icon", lastError());
  // Registered before the icon is added, so that its first mouse message already finds the object.
  iconsByWindow()[window] = icon.get();

  // Created hidden, as the toolkit's icon is, and shown once it is complete.
  win::NOTIFYICONDATAW data{};
  data.uFlags = win::NIF_MESSAGE | win::NIF_STATE;
  data.uCallbackMessage = kTrayMessage;
  // The mask names the state bits to change and dwState gives their new values. Setting both to
  // hidden adds the icon without showing it.
  data.dwState = data.dwStateMask = win::NIS_HIDDEN;
  if (base::Error err = icon->notify(win::NIM_ADD, data))
    return base::wrap("create tray icon", err);
  // From here on the destructor has an icon to delete from the notification area.
  icon->added_ = true;

  icon->picture_ = win::CreateIconFromQIcon(ui.appIcon);
  win::NOTIFYICONDATAW picture{};
  picture.uFlags = win::NIF_ICON;
  picture.hIcon = icon->picture_;
  // A null picture is reported as an error of its own instead of being sent to the shell.
  base::Error pictureErr = icon->picture_ ? icon->notify(win::NIM_MODIFY, picture)
                                          : base::newError("no application icon");
  if (pictureErr) return base::wrap("set tray icon", pictureErr);

  win::NOTIFYICONDATAW tip{};
  tip.uFlags = win::NIF_TIP | win::NIF_SHOWTIP;
  setField(tip.szTip, kTrayTip);
  if (base::Error err = icon->notify(win::NIM_MODIFY, tip)) {
    return base::wrap("set tray tooltip", err);
  }

  icon->menu_ = std::make_unique<QMenu>();
  icon->open_ = icon->menu_->addAction(qtText("Открыть Korvestane"));
  QFont bold = icon->open_->font();
  bold.setBold(true);
  icon->open_->setFont(bold);
  icon->menu_->setDefaultAction(icon->open_);
  icon->menu_->addSeparator();
  icon->exit_ = icon->menu_->addAction(qtText("Выход"));
  QObject::connect(icon->open_, &QAction::triggered, [&ui] { restoreFromTray(ui); });
  QObject::connect(icon->exit_, &QAction::triggered, [&ui] { exitFromTray(ui); });

  icon->closeFilter_ = std::make_unique<closeFilter>(ui);
  if (ui.mw) ui.mw->installEventFilter(icon->closeFilter_.get());
  return icon;
}

base::Error trayIcon::show() {
  win::NOTIFYICONDATAW data{};
  data.uFlags = win::NIF_STATE;
  // dwState stays zero while the mask selects the hidden bit, so the bit is cleared and the icon
  // appears.
  data.dwStateMask = win::NIS_HIDDEN;
  return notify(win::NIM_MODIFY, data);
}

base::Error trayIcon::hide() {
  win::NOTIFYICONDATAW data{};
  data.uFlags = win::NIF_STATE;
  data.dwState = data.dwStateMask = win::NIS_HIDDEN;
  return notify(win::NIM_MODIFY, data);
}

base::Error trayIcon::balloon(const std::string& title, const std::string& text) {
  win::NOTIFYICONDATAW data{};
  data.uFlags = win::NIF_INFO;
  data.dwInfoFlags = win::NIIF_INFO;
  setField(data.szInfoTitle, title);
  setField(data.szInfo, text);
  return notify(win::NIM_MODIFY, data);
}

win::LRESULT trayIcon::procedure(win::HWND window, win::UINT message, win::WPARAM wParam,
                                 win::LPARAM lParam) {
  auto it = iconsByWindow().find(window);
  // Windows without an entry, such as one whose icon is being destroyed, get the default handling.
  if (it == iconsByWindow().end()) return win::DefWindowProcW(window, message, wParam, lParam);
  trayIcon* icon = it->second;
  if (message == kTrayMessage && wParam == kTrayIconID) {
    // For the icon's callback message wParam holds the icon ID and lParam the mouse message
    // itself.
    icon->onMouse(static_cast<win::UINT>(lParam));
    return 0;
  }
  return win::CallWindowProcW(icon->previous_, window, message, wParam, lParam);
}

void trayIcon::onMouse(win::UINT message) {
  if (message == win::WM_LBUTTONUP) {
    handleTrayLeftRelease(ui_);
  } else if (message == win::WM_RBUTTONUP || message == win::WM_CONTEXTMENU) {
    menu_->popup(QCursor::pos());
  }
}

void handleTrayLeftRelease(clientUI& ui) {
  auto now = trayClickClock()();
  using clock = std::chrono::steady_clock;
  // A zero time means no first click is pending. With releases at 0, 400 and 700 ms, the second
  // restores the window and the third only starts a new pair. With releases at 0 and 600 ms
  // nothing is restored, and the one at 600 becomes the new first click.
  if (ui.lastTrayClick != clock::time_point{} && now - ui.lastTrayClick <= kTrayDoubleClick) {
    ui.lastTrayClick = {};
    restoreFromTray(ui);
    return;
  }
  ui.lastTrayClick = now;
}

bool handleMainWindowClose(clientUI& ui) {
  const bool tunnelActive = ui.active != nullptr;
  // Checked before the setting, because a requested exit or restart must not end up in the tray.
  if (ui.exitRequested) {
    stopUpdateChecks(ui);
    diagnosticLogf(
        "window close accepted; source=internal exit_requested=true restart_requested=%t "
        "tunnel_active=%t",
        ui.restartRequested, tunnelActive);
    return true;
  }
  // Only an explicit false closes the program; a setting that was never stored behaves like true.
  if (ui.settings.CloseToTray.has_value() && !*ui.settings.CloseToTray) {
    diagnosticLogf(
        "GUI shutdown requested; source=titlebar_close close_to_tray=false tunnel_active=%t",
        tunnelActive);
    stopUpdatesAndEnd(ui);
    return true;
  }
  diagnosticLogf("window close redirected to tray; tunnel_active=%t", tunnelActive);
  hideToTray(ui);
  return false;
}

void exitFromTray(clientUI& ui) {
  diagnosticLogf("GUI shutdown requested; source=tray_exit tunnel_active=%t", ui.active != nullptr);
  stopUpdatesAndEnd(ui);
  QCoreApplication::exit(0);
}

base::Error createTray(clientUI& ui) {
  auto icon = trayIcon::create(ui);
  if (!icon.ok()) return icon.error();
  ui.tray = *icon;
  if (base::Error err = ui.tray->show()) {
    // Leaves ui.tray empty after a failure, which the other functions read as having no icon.
    disposeTray(ui);
    return base::wrap("show tray icon", err);
  }
  return {};
}

void hideToTray(clientUI& ui) {
  if (ui.mw) ui.mw->hide();
  if (!ui.tray || ui.trayHintShown) return;
  // Set before the balloon is tried, so the hint is attempted once and not repeated even if
  // showing it fails.
  ui.trayHintShown = true;
  showTrayBalloon(ui, kBalloonTitle, ui.active ? kBalloonConnected : kBalloonIdle);
}

void restoreFromTray(clientUI& ui) {
  if (!ui.mw) return;
  ui.mw->showNormal();
  ui.mw->raise();
  ui.mw->activateWindow();
  hideAutomaticKeyboardFocusCue(ui.mw);
  // Bringing the window back also starts a check for updates.
  checkForUpdateAsync(ui, accountServiceEndpoint());
}

void disposeTray(clientUI& ui) {
  if (!ui.tray) return;
  (void)ui.tray->hide();
  ui.tray.reset();
}

void showTrayBalloon(clientUI& ui, const std::string& title, const std::string& text) {
  if (!ui.tray) return;
  if (base::Error err = ui.tray->balloon(title, text)) {
    diagnosticLogf("tray balloon not shown: %v", err);
  }
}

}  // namespace tessaline
