// The toolkit's widgets as windows of the desktop. Every widget, top-level or
// child, is a window, as every native control is: it has a handle for the
// desktop calls from the moment it is first asked for until it is destroyed.
// On Windows the toolkit hands out the native handles; here the simulated
// host's window system does.
#pragma once

#include "platform/win/windows_base.h"
#include "platform/win/winuser.h"

class QIcon;
class QWidget;

namespace win {

// Null for a null widget. Stable for the widget's life; never reused.
HWND WindowFromWidget(const QWidget* widget);
// Null once the window is gone, or for a handle that is no widget.
QWidget* WidgetFromWindow(HWND window);

// An icon handle for the toolkit's icon, for the notification area; release
// it with DestroyIcon. Null for a null icon.
HICON CreateIconFromQIcon(const QIcon& icon);

// The cursor shown while the pointer is over the window (what a window gives
// in answer to WM_SETCURSOR): a system cursor of LoadCursorW.
BOOL SetWindowCursor(HWND window, HCURSOR cursor);

}  // namespace win
