// The simulated host's window system inside one process: the table that
// makes every widget a window with a handle, and what the desktop calls keep
// per window. Internal to the desktop part of the host.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <QIcon>
#include <QPointer>
#include <QWidget>

#include "platform/win/wingdi.h"
#include "platform/win/winuser.h"

namespace winsim::desktop {

struct windowRecord {
  win::HWND handle = nullptr;
  QPointer<QWidget> widget;
  win::WNDPROC proc = nullptr;
  std::optional<std::u16string> theme;
  int themeCalls = 0;
  std::map<win::DWORD, win::DWORD> dwm;
  // The attributes of the last few DwmSetWindowAttribute calls, in order.
  std::vector<win::DWORD> dwmHistory;
  bool accelHidden = false;
  std::vector<std::string> nameChanges;
  int invalidations = 0;
};

// Runs fn on the live window's record under the table lock (fn must not call
// back into the table); false when there is no such window.
bool withRecord(win::HWND window, const std::function<void(windowRecord&)>& fn);
// The same for a widget whose window has a record; no record is made.
bool withWidgetRecord(const QWidget* widget, const std::function<void(windowRecord&)>& fn);
// The record of the widget's window, made on first use.
win::HWND handleOf(const QWidget* widget);
// Null when gone or unknown.
QWidget* widgetOf(win::HWND window);
size_t liveRecords();

// Widgets are touched on the toolkit's thread only.
bool onUiThread();
// The window procedure of a live window, or null with the error set.
win::WNDPROC procOf(win::HWND window);

// The look a native control part takes: the theme of the widget's own window,
// or of the nearest window above it (a drop-down list takes its combo's).
enum class nativeLook { unthemed, light, dark };
nativeLook lookOf(const QWidget* widget);
// Installed once, when the first theme is set.
void ensureHostStyle();
// Installed once, when the first window procedure is replaced: list boxes ask
// their parent for colours before they paint.
void ensureListBoxColouring();

// GDI objects: brushes live until deleted; a device context lives for the
// one message that hands it out. Handles are never reused, so a deleted
// brush is told from one that never was.
struct deviceContext {
  std::optional<win::COLORREF> text;
  std::optional<win::COLORREF> background;
};
enum class brushState { live, deleted, unknown };
brushState brushColour(win::HBRUSH brush, win::COLORREF& colour);
win::HDC openDeviceContext();
deviceContext closeDeviceContext(win::HDC dc);
size_t liveBrushes();
// Times a window was handed a brush already deleted.
size_t deletedBrushUses();
void countDeletedBrushUse();

// The toolkit's icon behind an icon handle; a null icon when not live.
QIcon iconOf(win::HICON icon);

// What the toolkit's accessibility object names the widget.
std::string accessibleNameOf(QWidget* widget);

// The host's toolkit is up and a person can see what it shows.
bool hasDisplay();

}  // namespace winsim::desktop
