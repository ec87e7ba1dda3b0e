// Notification-area icons: kept per (window, id) for tests to read, shown
// through the toolkit's tray icon where a tray host runs. The toolkit's tray
// reports a left click at press time (a second press as a double click); the
// host hands each on as the button release Windows sends.
#include <mutex>

#include <QApplication>
#include <QSystemTrayIcon>

#include "base/format.h"
#include "base/utf16.h"
#include "platform/win/shellapi.h"
#include "platform/winsim/desktop/desktop_control.h"
#include "platform/winsim/desktop/desktop_host.h"

namespace winsim::desktop {
namespace {

// Keeps a record for each notification icon, changed through Shell_NotifyIconW and read back by
// notifyIcons. apply copies the flagged fields into the record, and showInTray then mirrors it to
// a QSystemTrayIcon; where no tray is available, the record and its balloons are kept all the
// same. Clicks from the tray and from clickNotifyIcon both go through deliver to the window's
// callback message. The tray icon is a child of the owner's widget, so the record holds only a
// QPointer, which turns null if the widget destroys it.
struct notifyIcon {
  notifyIconState state;
  win::HICON icon = nullptr;
  QPointer<QSystemTrayIcon> tray;
};

struct iconKey {
  win::HWND window;
  win::UINT id;
  // The id decides only between icons of the same window, so two windows may use the same id.
  bool operator<(const iconKey& o) const {
    return window != o.window ? window < o.window : id < o.id;
  }
};

// Touched on the toolkit's thread only, like the icons' windows.
std::map<iconKey, notifyIcon>& icons() {
  static auto* m = new std::map<iconKey, notifyIcon>();
  return *m;
}

// Stops at the first zero or at the end of the array, so a field filled to its last character
// without a terminator is read whole and not past its end.
template <size_t N>
std::string fixedText(const win::WCHAR (&chars)[N]) {
  size_t n = 0;
  while (n < N && chars[n]) ++n;
  return base::fromUtf16(std::u16string_view(chars, n));
}

// Looks the icon up at the time of the event, so one that has been deleted, or that never set a
// callback message, drops it silently. The window gets the icon's id in wParam and the mouse or
// balloon event in lParam.
void deliver(win::HWND window, win::UINT id, win::UINT what) {
  auto it = icons().find({window, id});
  if (it == icons().end() || !it->second.state.callbackMessage) return;
  win::SendMessageW(window, it->second.state.callbackMessage, id, static_cast<win::LPARAM>(what));
}

QSystemTrayIcon::MessageIcon balloonIcon(win::DWORD flags) {
  // Only the low four bits choose the picture; other flags set alongside them don't change the
  // choice.
  switch (flags & 0xF) {
    case win::NIIF_INFO:
      return QSystemTrayIcon::Information;
    case win::NIIF_WARNING:
      return QSystemTrayIcon::Warning;
    case win::NIIF_ERROR:
      return QSystemTrayIcon::Critical;
    default:
      return QSystemTrayIcon::NoIcon;
  }
}

// Creates the tray icon on first need. If no tray was available then, the next NIM_MODIFY tries
// again, and the whole record is applied at that point.
void showInTray(notifyIcon& icon, QWidget* owner) {
  if (!icon.tray) {
    if (!qobject_cast<QApplication*>(QCoreApplication::instance()) ||
        !QSystemTrayIcon::isSystemTrayAvailable()) {
      return;
    }
    icon.tray = new QSystemTrayIcon(owner);
    // The handlers capture the window and id by value, not the record: NIM_ADD passes a local
    // notifyIcon that is moved into the table afterwards, so a reference to it would dangle.
    win::HWND window = icon.state.window;
    win::UINT id = icon.state.id;
    QObject::connect(icon.tray, &QSystemTrayIcon::activated, icon.tray,
                     [window, id](QSystemTrayIcon::ActivationReason reason) {
                       switch (reason) {
                         case QSystemTrayIcon::Trigger:
                         case QSystemTrayIcon::DoubleClick:
                           return deliver(window, id, win::WM_LBUTTONUP);
                         case QSystemTrayIcon::Context:
                           return deliver(window, id, win::WM_RBUTTONUP);
                         case QSystemTrayIcon::MiddleClick:
                           return deliver(window, id, win::WM_MBUTTONUP);
                         default:
                           return;
                       }
                     });
    QObject::connect(icon.tray, &QSystemTrayIcon::messageClicked, icon.tray,
                     [window, id] { deliver(window, id, win::NIN_BALLOONUSERCLICK); });
  }
  icon.tray->setIcon(iconOf(icon.icon));
  icon.tray->setToolTip(QString::fromStdString(icon.state.tip));
  icon.tray->setVisible(!icon.state.hidden);
  icon.state.inTray = icon.tray->isVisible();
}

// Fields whose flag is missing keep their value: a NIM_MODIFY with NIF_TIP alone leaves the icon
// and the callback message as they were.
void apply(notifyIcon& icon, const win::NOTIFYICONDATAW& data, QWidget* owner) {
  if (data.uFlags & win::NIF_MESSAGE) icon.state.callbackMessage = data.uCallbackMessage;
  if (data.uFlags & win::NIF_ICON) {
    icon.icon = data.hIcon;
    icon.state.hasIcon = !iconOf(data.hIcon).isNull();
  }
  if (data.uFlags & win::NIF_TIP) icon.state.tip = fixedText(data.szTip);
  // The mask says which state bits are meant and dwState gives their value, so NIS_HIDDEN in the
  // mask with a dwState of 0 shows the icon again.
  if ((data.uFlags & win::NIF_STATE) && (data.dwStateMask & win::NIS_HIDDEN)) {
    icon.state.hidden = data.dwState & win::NIS_HIDDEN;
  }
  // Runs before the balloon, which needs the tray icon to exist with its visibility up to date.
  showInTray(icon, owner);
  // An empty text takes a balloon down rather than showing one.
  if ((data.uFlags & win::NIF_INFO) && data.szInfo[0]) {
    balloonRecord b{fixedText(data.szInfoTitle), fixedText(data.szInfo), data.dwInfoFlags};
    // Recorded even when the icon is hidden or has no tray, so tests can read balloons that were
    // not displayed.
    icon.state.balloons.push_back(b);
    if (icon.tray && icon.tray->isVisible()) {
      icon.tray->showMessage(QString::fromStdString(b.title), QString::fromStdString(b.text),
                             balloonIcon(b.flags), 10000);
    }
  }
}

}  // namespace

std::vector<notifyIconState> notifyIcons() {
  std::vector<notifyIconState> out;
  for (const auto& [key, icon] : icons()) out.push_back(icon.state);
  return out;
}

// Success means the icon exists, not that the window heard of the click: without a callback
// message deliver sends nothing.
base::Error clickNotifyIcon(win::HWND window, win::UINT id, win::UINT mouseMessage) {
  if (!onUiThread()) return base::newError("notify icon: clicks come on the toolkit's thread");
  if (!icons().count({window, id})) return base::errorf("notify icon: no icon %d", id);
  deliver(window, id, mouseMessage);
  return base::Error();
}

// Null means either that there is no such icon or that it has no tray icon at present.
QSystemTrayIcon* trayIconOf(win::HWND window, win::UINT id) {
  auto it = icons().find({window, id});
  return it == icons().end() ? nullptr : it->second.tray.data();
}

}  // namespace winsim::desktop

namespace win {

BOOL Shell_NotifyIconW(DWORD message, PNOTIFYICONDATAW data) {
  using namespace winsim::desktop;
  if (!data || data->cbSize != sizeof(NOTIFYICONDATAW) || !onUiThread()) {
    // The thread is checked again to pick the error, so a call from the wrong thread reports that
    // even if data is bad too.
    SetLastError(onUiThread() ? ERROR_INVALID_PARAMETER : ERROR_INVALID_THREAD_ID);
    return FALSE;
  }
  QWidget* owner = widgetOf(data->hWnd);
  if (!owner) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  auto& table = icons();
  iconKey key{data->hWnd, data->uID};
  auto it = table.find(key);
  switch (message) {
    case NIM_ADD: {
      // A second add of the same window and id fails and leaves the existing icon unchanged.
      if (it != table.end()) return FALSE;
      notifyIcon icon;
      icon.state.window = data->hWnd;
      icon.state.id = data->uID;
      apply(icon, *data, owner);
      table.emplace(key, std::move(icon));
      return TRUE;
    }
    case NIM_MODIFY:
      if (it == table.end()) return FALSE;
      apply(it->second, *data, owner);
      return TRUE;
    case NIM_DELETE:
      if (it == table.end()) return FALSE;
      // Erasing the record drops only the QPointer, so the tray icon must be deleted here or it
      // would stay until its owner goes. Deleting null does nothing.
      delete it->second.tray.data();
      table.erase(it);
      return TRUE;
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
  }
}

}  // namespace win
