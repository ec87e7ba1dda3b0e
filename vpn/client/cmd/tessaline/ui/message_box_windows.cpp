#include "vpn/client/cmd/tessaline/ui/message_box_windows.h"

#include <string>

#include "base/utf16.h"
#include "platform/win/winuser.h"
#include "vpn/client/cmd/tessaline/ui/window_handle_windows.h"

namespace tessaline {
namespace {

// Text a box cannot carry (a NUL, broken UTF-8) is shown repaired rather
// than dropping the message.
std::u16string wide(std::string_view text) {
  auto w = base::toUtf16(text);
  if (w.ok()) return *w;
  std::string cleaned;
  for (char c : text) cleaned.push_back(c == '\0' ? ' ' : c);
  auto again = base::toUtf16(cleaned);
  return again.ok() ? *again : std::u16string(u"?");
}

}  // namespace

bool showMessageBox(QWidget* owner, std::string_view title, std::string_view text, unsigned style) {
  std::u16string t = wide(title), m = wide(text);
  int answer = win::MessageBoxW(owner ? hwndOf(owner) : nullptr, m.c_str(), t.c_str(), style);
  return answer == win::IDOK;
}

}  // namespace tessaline
