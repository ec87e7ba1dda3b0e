// The window records, read back for tests.
#include "base/utf16.h"
#include "platform/winsim/desktop/desktop_control.h"
#include "platform/winsim/desktop/desktop_host.h"

namespace winsim::desktop {

windowState windowStateOf(win::HWND window) {
  windowState s;
  QWidget* w = widgetOf(window);
  if (!w) return s;
  s.exists = true;
  win::WCHAR name[256];
  if (win::GetClassNameW(window, name, 256) > 0) s.className = base::fromUtf16(name);
  withRecord(window, [&](windowRecord& r) {
    if (r.theme) s.theme = base::fromUtf16(*r.theme);
    s.themeCalls = r.themeCalls;
    s.dwmAttributes = r.dwm;
    s.lastDwmAttributes = r.dwmHistory;
    s.procedureReplaced = r.proc != &win::DefWindowProcW;
    s.nameChanges = r.nameChanges;
    s.invalidations = r.invalidations;
  });
  win::LRESULT ui = win::DefWindowProcW(window, win::WM_QUERYUISTATE, 0, 0);
  s.focusCuesHidden = ui & win::UISF_HIDEFOCUS;
  s.accelCuesHidden = ui & win::UISF_HIDEACCEL;
  s.accessibleName = accessibleNameOf(w);
  return s;
}

size_t windowRecordCount() {
  return liveRecords();
}

size_t liveBrushCount() {
  return liveBrushes();
}

size_t deletedBrushUseCount() {
  return deletedBrushUses();
}

}  // namespace winsim::desktop
