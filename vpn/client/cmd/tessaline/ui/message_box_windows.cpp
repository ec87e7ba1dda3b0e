/*
 * Converts title and text to UTF-16 and shows them with MessageBoxW; if either does not convert,
 * no box appears and the answer is false, as for anything but OK.
 */
#include "vpn/client/cmd/tessaline/ui/message_box_windows.h"

#include "base/utf16.h"
#include "platform/win/winuser.h"
#include "vpn/client/cmd/tessaline/ui/window_handle_windows.h"

namespace tessaline {

bool messageBox(QWidget* owner, const std::string& title, const std::string& text,
                win::UINT style) {
  auto wideTitle = base::toUtf16(title);
  auto wideText = base::toUtf16(text);
  if (!wideTitle || !wideText) return false;
  win::HWND window = owner ? hwndOf(owner) : nullptr;
  return win::MessageBoxW(window, wideText->c_str(), wideTitle->c_str(), style) == win::IDOK;
}

}  // namespace tessaline
