/*
 * Converts between a widget and its window handle in both directions through the platform's
 * desktop widget layer.
 */
#include "vpn/client/cmd/tessaline/ui/window_handle_windows.h"

#include "platform/win/desktop_widgets.h"

namespace tessaline {

win::HWND hwndOf(const QWidget* widget) {
  return win::WindowFromWidget(widget);
}

QWidget* widgetOf(win::HWND window) {
  return win::WidgetFromWindow(window);
}

}  // namespace tessaline
