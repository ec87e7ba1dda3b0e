// The Windows handle of a widget: every widget of the client is a window of
// the desktop, and the desktop calls (theme, boxes, tray, focus) name it so.
#pragma once

#include "platform/win/windows_base.h"

class QWidget;

namespace tessaline {

win::HWND hwndOf(const QWidget* widget);
// Null once the widget is gone.
QWidget* widgetOf(win::HWND window);

}  // namespace tessaline
