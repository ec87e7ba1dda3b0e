// Window procedures and the messages the host itself answers: the keyboard
// cues' UI state and the colour requests that a child passes to its parent.
// The cues of a window are the toolkit's own keyboard-focus flag of its
// top-level window, so the toolkit's controls draw their focus frames exactly
// when the desktop says the cues show, and Tab navigation shows them.
#include <QApplication>
#include <QWidget>

#include "platform/winsim/desktop/desktop_host.h"

namespace winsim::desktop {
namespace {

constexpr win::UINT kFirstCtlColor = 0x0132;  // WM_CTLCOLORMSGBOX
constexpr win::UINT kLastCtlColor = 0x0138;   // WM_CTLCOLORSTATIC

win::LRESULT queryUiState(win::HWND window) {
  QWidget* w = widgetOf(window);
  if (!w) return 0;
  QWidget* top = w->window();
  bool accel = false;
  withWidgetRecord(top, [&](windowRecord& r) { accel = r.accelHidden; });
  win::LRESULT state = 0;
  if (!top->testAttribute(Qt::WA_KeyboardFocusChange)) state |= win::UISF_HIDEFOCUS;
  if (accel) state |= win::UISF_HIDEACCEL;
  return state;
}

void updateUiState(win::HWND window, win::WPARAM wParam) {
  QWidget* w = widgetOf(window);
  if (!w) return;
  QWidget* top = w->window();
  win::WORD action = win::LOWORD(wParam);
  win::WORD flags = win::HIWORD(wParam);
  bool hide = action == win::UIS_SET || action == win::UIS_INITIALIZE;
  if (action != win::UIS_SET && action != win::UIS_CLEAR && action != win::UIS_INITIALIZE) return;
  if (flags & win::UISF_HIDEFOCUS) {
    bool shown = top->testAttribute(Qt::WA_KeyboardFocusChange);
    if (shown == hide) {
      top->setAttribute(Qt::WA_KeyboardFocusChange, !hide);
      // The focused control redraws its focus frame, or stops drawing it.
      if (QWidget* focus = top->focusWidget()) focus->update();
    }
  }
  if (flags & win::UISF_HIDEACCEL) {
    withRecord(handleOf(top), [&](windowRecord& r) { r.accelHidden = hide; });
  }
}

}  // namespace
}  // namespace winsim::desktop

namespace win {

using winsim::desktop::handleOf;
using winsim::desktop::widgetOf;

LRESULT SendMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (!winsim::desktop::onUiThread()) {
    SetLastError(ERROR_INVALID_THREAD_ID);
    return 0;
  }
  WNDPROC proc = winsim::desktop::procOf(window);
  if (!proc) return 0;
  return proc(window, message, wParam, lParam);
}

LRESULT CallWindowProcW(WNDPROC previous, HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  return previous ? previous(window, message, wParam, lParam) : 0;
}

LRESULT DefWindowProcW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  QWidget* w = widgetOf(window);
  if (!w) return 0;
  switch (message) {
    case WM_CHANGEUISTATE:
      // A child asks its parent; the top-level window decides for all.
      if (!w->isWindow()) return SendMessageW(handleOf(w->parentWidget()), message, wParam, lParam);
      return SendMessageW(window, WM_UPDATEUISTATE, wParam, lParam);
    case WM_UPDATEUISTATE:
      winsim::desktop::updateUiState(window, wParam);
      return 0;
    case WM_QUERYUISTATE:
      return winsim::desktop::queryUiState(window);
    default:
      break;
  }
  if (message >= winsim::desktop::kFirstCtlColor && message <= winsim::desktop::kLastCtlColor) {
    // The toolkit's containers sit between a control and its dialog, where
    // Windows has none: they pass the question up, as a dialog's own
    // procedure would get it.
    if (!w->isWindow()) return SendMessageW(handleOf(w->parentWidget()), message, wParam, lParam);
  }
  return 0;
}

LONG_PTR SetWindowLongPtrW(HWND window, INT index, LONG_PTR value) {
  if (index != GWLP_WNDPROC || value == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  WNDPROC previous = nullptr;
  bool found = winsim::desktop::withRecord(window, [&](winsim::desktop::windowRecord& r) {
    previous = r.proc;
    r.proc = reinterpret_cast<WNDPROC>(value);
  });
  if (!found) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  winsim::desktop::ensureListBoxColouring();
  return reinterpret_cast<LONG_PTR>(previous);
}

LONG_PTR GetWindowLongPtrW(HWND window, INT index) {
  if (index != GWLP_WNDPROC) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return reinterpret_cast<LONG_PTR>(winsim::desktop::procOf(window));
}

}  // namespace win
