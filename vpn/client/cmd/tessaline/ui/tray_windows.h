// The tray icon, its menu and balloons, and the window's close into the tray.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "platform/win/shellapi.h"
#include "platform/win/windows_base.h"
#include "vpn/client/cmd/tessaline/ui/client_ui_windows.h"

class QAction;
class QMenu;
class QObject;
class QWidget;

namespace tessaline {

// Two left-button releases on the icon at most this far apart restore the
// window.
inline constexpr std::chrono::milliseconds kTrayDoubleClick{500};
inline constexpr win::UINT kTrayIconID = 1;

// The icon in the notification area for the main window: its picture, tool
// tip and menu, the mouse on it, and the main window's close. Everything
// runs on the UI thread; the icon goes from the area with the object.
class trayIcon {
 public:
  ~trayIcon();
  trayIcon(const trayIcon&) = delete;
  trayIcon& operator=(const trayIcon&) = delete;

  // The icon hidden with its picture, tip and menu; shown by show().
  static base::Result<std::shared_ptr<trayIcon>> create(clientUI& ui);
  base::Error show();
  base::Error hide();
  base::Error balloon(const std::string& title, const std::string& text);

  // The window whose procedure hears the icon's mouse messages.
  win::HWND window() const;
  QMenu* menu() const { return menu_.get(); }
  QAction* openAction() const { return open_; }
  QAction* exitAction() const { return exit_; }

 private:
  explicit trayIcon(clientUI& ui);
  // Names this icon in data and sends the message; what failed, else nil.
  base::Error notify(win::DWORD message, win::NOTIFYICONDATAW& data);
  static win::LRESULT procedure(win::HWND window, win::UINT message, win::WPARAM wParam,
                                win::LPARAM lParam);
  void onMouse(win::UINT message);

  clientUI& ui_;
  std::unique_ptr<QWidget> messages_;
  win::WNDPROC previous_ = nullptr;
  win::HICON picture_ = nullptr;
  bool added_ = false;
  std::unique_ptr<QMenu> menu_;
  QAction* open_ = nullptr;
  QAction* exit_ = nullptr;
  std::unique_ptr<QObject> closeFilter_;
};

// The time of a release on the icon; tests put a clock of their own here.
std::function<std::chrono::steady_clock::time_point()>& trayClickClock();

base::Error createTray(clientUI& ui);
void hideToTray(clientUI& ui);
void restoreFromTray(clientUI& ui);
void disposeTray(clientUI& ui);
// An information balloon from the icon; nothing without one.
void showTrayBalloon(clientUI& ui, const std::string& title, const std::string& text);
// The icon's left-button release: the second within kTrayDoubleClick restores.
void handleTrayLeftRelease(clientUI& ui);
// The main window's close, one of three ways; true when the window may close.
bool handleMainWindowClose(clientUI& ui);
// The menu's "Выход": the loop ends with code 0, the window stays as it is.
void exitFromTray(clientUI& ui);

}  // namespace tessaline
