// What the simulated host's window system keeps, for tests to read back and
// steer: the per-window record of the desktop calls, the notification-area
// icons with injectable clicks, the file-open dialogs with preset answers,
// and the hand a test puts on a real modal box or dialog. Program code never
// includes this.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/win/windows_base.h"
#include "platform/win/winuser.h"

class QFileDialog;
class QMessageBox;
class QSystemTrayIcon;

namespace winsim::desktop {

// One window as the desktop calls left it.
struct windowState {
  bool exists = false;
  std::string className;
  std::optional<std::string> theme;  // the last SetWindowTheme; none before any
  int themeCalls = 0;
  std::map<win::DWORD, win::DWORD> dwmAttributes;
  std::vector<win::DWORD> lastDwmAttributes;  // the last few set, oldest first
  bool focusCuesHidden = false;               // UISF_HIDEFOCUS, of its top-level window
  bool accelCuesHidden = false;
  bool procedureReplaced = false;
  std::string accessibleName;
  // The name announced by each EVENT_OBJECT_NAMECHANGE, in order.
  std::vector<std::string> nameChanges;
  int invalidations = 0;
};
windowState windowStateOf(win::HWND window);
// Windows with a record in this process; each goes with its widget.
size_t windowRecordCount();
size_t liveBrushCount();
// Times a list box was handed a brush after it was deleted.
size_t deletedBrushUseCount();

// A box or dialog that no preset answered and no driver took, in a process
// whose tests want none: called with what it was ("message box \"title\"").
// The call is then answered as without a display. Empty to stop.
void setUnansweredHandler(std::function<void(const std::string& what)> handler);
// The next box without a preset is shown for real, modal, and the driver
// runs once inside its loop (to read it, press keys or click its buttons).
void driveNextMessageBox(std::function<void(QMessageBox& box)> driver);
void driveNextFileDialog(std::function<void(QFileDialog& dialog)> driver);

// File-open dialogs, across the host's processes like message boxes.
struct openFileAnswer {
  std::vector<std::string> paths;  // Windows paths; none: the user cancels
  win::DWORD filterIndex = 0;      // 0: keep the caller's
  win::DWORD error = 0;            // a CommDlgExtendedError code: the dialog fails
};
struct openFileRecord {
  uint64_t owner = 0;
  std::string title;
  std::vector<std::pair<std::string, std::string>> filters;  // description, patterns
  win::DWORD filterIndex = 0;
  win::DWORD flags = 0;
  std::string initialDir;
  std::vector<std::string> answer;  // the chosen paths, empty for a cancel or failure
  win::DWORD error = 0;
  int pid = 0;
};
// Every later dialog with this title is answered so until cleared.
base::Error presetOpenFileAnswer(const std::string& title, const openFileAnswer& answer);
base::Result<std::vector<openFileRecord>> recordedOpenFileDialogs();
base::Error clearOpenFileDialogs();

// Notification-area icons of this process.
struct balloonRecord {
  std::string title;
  std::string text;
  win::DWORD flags = 0;
};
struct notifyIconState {
  win::HWND window = nullptr;
  win::UINT id = 0;
  win::UINT callbackMessage = 0;
  bool hasIcon = false;
  std::string tip;
  bool hidden = false;
  std::vector<balloonRecord> balloons;
  bool inTray = false;  // shown through a tray host
};
std::vector<notifyIconState> notifyIcons();
// The icon's owner gets the callback a click of the tray would send
// (WM_LBUTTONUP, WM_RBUTTONUP, WM_MBUTTONUP or NIN_BALLOONUSERCLICK).
base::Error clickNotifyIcon(win::HWND window, win::UINT id, win::UINT mouseMessage);
// The toolkit's tray icon that shows it, where a tray host exists.
QSystemTrayIcon* trayIconOf(win::HWND window, win::UINT id);

}  // namespace winsim::desktop
