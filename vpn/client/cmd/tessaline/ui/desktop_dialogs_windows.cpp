/*
 * Converts UTF-8 text to the UTF-16 strings that the Win32 dialogs take, and brings their answers
 * back as a bool or a list of UTF-8 paths. Both dialogs turn the owner widget into a window
 * handle, and a null owner gives an unowned dialog. The file dialog fills a buffer held by
 * chooseFilesToOpen, which chosenPaths then splits. The strings behind the raw pointers are
 * locals, so they outlive the modal call.
 */
#include "vpn/client/cmd/tessaline/ui/desktop_dialogs_windows.h"

#include "base/format.h"
#include "base/utf16.h"
#include "base/winpath.h"
#include "platform/win/commdlg.h"
#include "platform/win/winuser.h"
#include "vpn/client/cmd/tessaline/ui/window_handle_windows.h"

namespace tessaline {
namespace {

// Room for a few hundred chosen paths.
constexpr size_t kFileBuffer = 32768;

// What no Windows string can carry (bad UTF-8, a NUL) shows as U+FFFD, so a
// box never loses its whole text to one bad byte.
std::u16string wide(std::string_view s) {
  // The loop below runs just for text that fails to convert whole.
  if (auto w = base::toUtf16(s)) return *w;
  std::string clean;
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    size_t n = base::decodeUtf8(s, i, cp);
    if (n == 0 || cp == 0) {
      base::appendUtf8(clean, U'\uFFFD');
      // A failed decode has length 0, so one byte is skipped to keep the loop moving; a NUL is
      // skipped by its own length.
      i += n ? n : 1;
    } else {
      clean.append(s.substr(i, n));
      i += n;
    }
  }
  return base::toUtf16(clean).valueOr(u"");
}

// "a|b|c|d" as the dialog takes it: each part NUL-terminated, a second NUL
// at the end.
std::u16string filterList(std::string_view filter) {
  // wide() has already replaced stray NULs, so none can end the filter list early.
  std::u16string out = wide(filter);
  for (char16_t& c : out) {
    if (c == u'|') c = u'\0';
  }
  out.push_back(u'\0');
  out.push_back(u'\0');
  return out;
}

// Reads NUL-terminated strings up to the first empty one. A lone string is already a full path;
// "C:\a", "x.txt", "y.txt" gives C:\a\x.txt and C:\a\y.txt.
std::vector<std::string> chosenPaths(const std::u16string& buffer) {
  std::vector<std::string> parts;
  size_t at = 0;
  while (at < buffer.size() && buffer[at]) {
    size_t end = buffer.find(u'\0', at);
    parts.push_back(base::fromUtf16(std::u16string_view(buffer).substr(at, end - at)));
    at = end + 1;
  }
  if (parts.size() <= 1) return parts;
  // A folder, then the names in it.
  std::vector<std::string> out;
  for (size_t i = 1; i < parts.size(); ++i)
    out.push_back(base::winpath::join({parts[0], parts[i]}));
  return out;
}

}  // namespace

bool showMessageBox(QWidget* owner, std::string_view title, std::string_view text, unsigned style) {
  std::u16string t = wide(title), x = wide(text);
  // A box that fails to open returns 0, which reads as false, just like Cancel.
  return win::MessageBoxW(owner ? hwndOf(owner) : nullptr, x.c_str(), t.c_str(), style) ==
         win::IDOK;
}

base::Result<std::optional<std::vector<std::string>>> chooseFilesToOpen(QWidget* owner,
                                                                        std::string_view title,
                                                                        std::string_view filter,
                                                                        bool multiSelect) {
  std::u16string t = wide(title);
  std::u16string filters = filterList(filter);
  // Zero-filled because the dialog reads this buffer first: a leading NUL means no preset file
  // name.
  std::u16string buffer(kFileBuffer, u'\0');
  win::OPENFILENAMEW ofn{};
  ofn.lStructSize = sizeof ofn;
  ofn.hwndOwner = owner ? hwndOf(owner) : nullptr;
  ofn.lpstrFilter = filters.c_str();
  ofn.nFilterIndex = 1;
  ofn.lpstrFile = buffer.data();
  ofn.nMaxFile = static_cast<win::DWORD>(buffer.size());
  ofn.lpstrTitle = t.c_str();
  // OFN_EXPLORER makes a multiple selection NUL-separated, the form chosenPaths splits; the old
  // style separates names with spaces.
  ofn.Flags = win::OFN_EXPLORER | win::OFN_FILEMUSTEXIST | win::OFN_PATHMUSTEXIST |
              win::OFN_HIDEREADONLY | win::OFN_NOCHANGEDIR |
              (multiSelect ? win::OFN_ALLOWMULTISELECT : 0);
  if (!win::GetOpenFileNameW(&ofn)) {
    win::DWORD code = win::CommDlgExtendedError();
    // Cancel and failure both return FALSE. Code 0 means the user cancelled; a code such as
    // 0x3003, a buffer too small for the selection, becomes an error.
    if (code == 0) return std::optional<std::vector<std::string>>();
    return base::errorf("диалог выбора файлов завершился с кодом 0x%04X", code);
  }
  return std::optional<std::vector<std::string>>(chosenPaths(buffer));
}

}  // namespace tessaline
