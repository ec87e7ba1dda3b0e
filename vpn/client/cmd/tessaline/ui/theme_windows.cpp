/*
 * Holds the process-wide colours and carries the dark or light choice over to native windows. A
 * theme setting is resolved to dark or light, if need be by asking the registry, and that result
 * fills the colours and darkThemeActive. The window functions take their own dark flag, while the
 * list box colouring reads the global state, so the palette has to be applied before it is
 * installed. Each colouring lives in a map keyed by window until its remover is run.
 */
#include "vpn/client/cmd/tessaline/ui/theme_windows.h"

#include <map>
#include <string>

#include "base/strings.h"
#include "base/utf16.h"
#include "platform/win/dwmapi.h"
#include "platform/win/uxtheme.h"
#include "platform/win/wingdi.h"
#include "platform/win/winreg.h"
#include "platform/win/winuser.h"
#include "vpn/client/cmd/tessaline/settings/settings.h"

namespace tessaline {

// The themed colours start with the same values as the light column of kThemed, so a changed light
// value has to be entered in both places.
colorRef accentColor = rgbColor(0x33, 0x6E, 0xF6), headerColor = rgbColor(0x0F, 0x17, 0x2A),
         windowColor = rgbColor(0xF3, 0xF6, 0xFB), surfaceColor = rgbColor(0xFF, 0xFF, 0xFF),
         inputColor = rgbColor(0xFF, 0xFF, 0xFF), textColor = rgbColor(0x1A, 0x23, 0x32),
         mutedTextColor = rgbColor(0x64, 0x74, 0x8B), successColor = rgbColor(0x16, 0xA3, 0x4A),
         warningColor = rgbColor(0xD9, 0x77, 0x06), errorColor = rgbColor(0xDC, 0x26, 0x26),
         disconnectColor = rgbColor(0xB9, 0x1C, 0x1C),
         versionTextColor = rgbColor(0xB4, 0xC2, 0xD9),
         updateCardColor = rgbColor(0xFF, 0xF4, 0xC7),
         updateCardTextColor = rgbColor(0x92, 0x40, 0x0E),
         updateButtonColor = rgbColor(0x25, 0x63, 0xEB),
         updateButtonTextColor = rgbColor(0xFF, 0xFF, 0xFF),
         updateButtonDisabledColor = rgbColor(0xCB, 0xD5, 0xE1),
         updateButtonDisabledTextColor = rgbColor(0x47, 0x55, 0x69);
bool darkThemeActive = false;

// Unpacks red from the low byte: the accent is stored as 0xF66E33 and comes out as red 0x33, green
// 0x6E, blue 0xF6.
QColor toQColor(colorRef c) {
  return QColor(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF);
}

namespace {

// Ties a global colour to its two values. The pointer lets one loop write them all, so a new
// themed colour needs only its variable and a row in the table.
struct themedColour {
  colorRef* colour;
  colorRef light;
  colorRef dark;
};

// The fourteen colours that follow the theme; accent, success, warning and
// error are the same in both.
const themedColour kThemed[] = {
    {&headerColor, rgbColor(0x0F, 0x17, 0x2A), rgbColor(0x07, 0x10, 0x1D)},
    {&windowColor, rgbColor(0xF3, 0xF6, 0xFB), rgbColor(0x0A, 0x12, 0x1E)},
    {&surfaceColor, rgbColor(0xFF, 0xFF, 0xFF), rgbColor(0x11, 0x1B, 0x2A)},
    {&inputColor, rgbColor(0xFF, 0xFF, 0xFF), rgbColor(0x0D, 0x16, 0x24)},
    {&textColor, rgbColor(0x1A, 0x23, 0x32), rgbColor(0xE2, 0xE8, 0xF0)},
    {&mutedTextColor, rgbColor(0x64, 0x74, 0x8B), rgbColor(0x94, 0xA3, 0xB8)},
    {&disconnectColor, rgbColor(0xB9, 0x1C, 0x1C), rgbColor(0xFC, 0xA5, 0xA5)},
    {&versionTextColor, rgbColor(0xB4, 0xC2, 0xD9), rgbColor(0xA5, 0xB4, 0xCD)},
    {&updateCardColor, rgbColor(0xFF, 0xF4, 0xC7), rgbColor(0x3A, 0x2D, 0x0D)},
    {&updateCardTextColor, rgbColor(0x92, 0x40, 0x0E), rgbColor(0xFD, 0xE6, 0x8A)},
    {&updateButtonColor, rgbColor(0x25, 0x63, 0xEB), rgbColor(0xFB, 0xBF, 0x24)},
    {&updateButtonTextColor, rgbColor(0xFF, 0xFF, 0xFF), rgbColor(0x11, 0x18, 0x27)},
    {&updateButtonDisabledColor, rgbColor(0xCB, 0xD5, 0xE1), rgbColor(0x37, 0x41, 0x51)},
    {&updateButtonDisabledTextColor, rgbColor(0x47, 0x55, 0x69), rgbColor(0xD1, 0xD5, 0xDB)},
};

class registryKey {
 public:
  ~registryKey() {
    if (key_) win::RegCloseKey(key_);
  }
  // Meant for a single open call: a second one would overwrite the handle without closing the
  // first.
  win::HKEY* out() { return &key_; }
  win::HKEY get() const { return key_; }

 private:
  win::HKEY key_ = nullptr;
};

}  // namespace

// Anything that cannot be read, such as a missing key, a missing value or an unexpected type,
// counts as light. Only a stored zero means dark.
bool systemUsesDarkTheme() {
  registryKey key;
  if (win::RegOpenKeyExW(win::HKEY_CURRENT_USER,
                         u"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize", 0,
                         win::KEY_QUERY_VALUE, key.out()) != win::ERROR_SUCCESS) {
    return false;
  }
  win::BYTE data[8] = {};
  win::DWORD type = 0;
  win::DWORD size = sizeof data;
  if (win::RegQueryValueExW(key.get(), u"AppsUseLightTheme", nullptr, &type, data, &size) !=
      win::ERROR_SUCCESS) {
    return false;
  }
  uint64_t value = 0;
  if (type == win::REG_DWORD && size == 4) {
    // The bytes are little-endian, so 01 00 00 00 gives 1, which is light. The top byte is widened
    // to unsigned first because shifting it as an int could reach the sign bit.
    value = data[0] | (data[1] << 8) | (data[2] << 16) | (uint32_t{data[3]} << 24);
  } else if (type == win::REG_QWORD && size == 8) {
    // Starts at the highest byte, so that data[0] ends up in the lowest eight bits.
    for (int i = 7; i >= 0; --i) value = (value << 8) | data[i];
  } else {
    return false;
  }
  return value == 0;
}

bool themeModeIsDark(std::string_view theme) {
  std::string mode = normalizeThemeMode(theme);
  if (mode == "dark") return true;
  if (mode == "light") return false;
  // Every mode other than dark and light follows the Windows setting as it is at this moment.
  return systemUsesDarkTheme();
}

void applyThemePalette(std::string_view theme) {
  darkThemeActive = themeModeIsDark(theme);
  // Writes all rows in either case, so going back to light also works after dark had been applied.
  for (const auto& c : kThemed) *c.colour = darkThemeActive ? c.dark : c.light;
}

// Combo boxes have a dark theme class of their own; the other classes share the Explorer one. The
// class name is compared without case or outer spaces, so "ComboBox" matches. The returned views
// point to literals and never expire.
std::string_view nativeControlThemeName(std::string_view className, bool dark) {
  if (!dark) return "Explorer";
  std::string trimmed = base::toLowerASCII(base::trimSpace(className));
  return trimmed == "combobox" ? "DarkMode_CFD" : "DarkMode_Explorer";
}

void applyControlTheme(win::HWND window, bool dark) {
  win::WCHAR name[64] = {};
  // A window whose class cannot be read is treated as an ordinary control, since an empty name
  // does not match the combo box.
  if (win::GetClassNameW(window, name, 64) == 0) name[0] = u'\0';
  std::string_view theme = nativeControlThemeName(base::fromUtf16(name), dark);
  auto wide = base::toUtf16(theme);
  win::SetWindowTheme(window, wide->c_str(), nullptr);
  // Asks for a full repaint with the background erased, so no area keeps its old look.
  win::InvalidateRect(window, nullptr, win::TRUE);
}

namespace {

// The dark flag travels in the enumeration's own parameter: nothing is kept
// between calls, however often a dragged dialog changes its bounds.
win::BOOL themeChild(win::HWND window, win::LPARAM dark) {
  applyControlTheme(window, dark != 0);
  return win::TRUE;
}

}  // namespace

void applyWindowTheme(win::HWND window, bool dark) {
  win::BOOL value = dark ? win::TRUE : win::FALSE;
  // The title bar attribute has a different number on early Windows 10 builds, so both are set and
  // the results ignored: a build may reject the one it does not know.
  win::DwmSetWindowAttribute(window, win::DWMWA_USE_IMMERSIVE_DARK_MODE, &value, sizeof value);
  win::DwmSetWindowAttribute(window, win::DWMWA_USE_IMMERSIVE_DARK_MODE_BEFORE_20H1, &value,
                             sizeof value);
  applyControlTheme(window, dark);
  // EnumChildWindows also reaches the children of children, so one call covers the whole tree.
  // Controls created later need another call.
  win::EnumChildWindows(window, themeChild, dark ? 1 : 0);
}

namespace {

// The replaced procedures of the windows whose list boxes are coloured, with
// the procedure each replaced and the brush it hands out. UI thread only.
struct listColouring {
  win::WNDPROC previous;
  win::HBRUSH brush;
};
// The map is never destroyed, so a window procedure that still runs during process exit finds it
// intact.
std::map<win::HWND, listColouring>& colouredWindows() {
  static auto* m = new std::map<win::HWND, listColouring>();
  return *m;
}

// Windows asks the parent for a list box's colours before drawing it. The text colours are set on
// the device context passed in wParam, and the returned brush fills the rest of the background.
// The brush still belongs to the map entry, and all other messages go on to the replaced
// procedure.
win::LRESULT darkListBoxProc(win::HWND window, win::UINT message, win::WPARAM wParam,
                             win::LPARAM lParam) {
  auto it = colouredWindows().find(window);
  if (it == colouredWindows().end()) return win::DefWindowProcW(window, message, wParam, lParam);
  if (message == win::WM_CTLCOLORLISTBOX) {
    auto dc = reinterpret_cast<win::HDC>(wParam);
    win::SetTextColor(dc, textColor);
    win::SetBkColor(dc, inputColor);
    return reinterpret_cast<win::LRESULT>(it->second.brush);
  }
  return win::CallWindowProcW(it->second.previous, window, message, wParam, lParam);
}

}  // namespace

std::function<void()> installDarkListBoxColors(win::HWND window) {
  // A second install must be refused: it would record darkListBoxProc as its own predecessor, and
  // the next forwarded message would recurse without end. The second caller gets an empty
  // function, so only the first one can remove the colouring.
  if (!darkThemeActive || !window || colouredWindows().count(window)) return {};
  win::HBRUSH brush = win::CreateSolidBrush(inputColor);
  if (!brush) return {};
  auto previous = reinterpret_cast<win::WNDPROC>(win::SetWindowLongPtrW(
      window, win::GWLP_WNDPROC, reinterpret_cast<win::LONG_PTR>(&darkListBoxProc)));
  if (!previous) {
    win::DeleteObject(brush);
    return {};
  }
  colouredWindows()[window] = {previous, brush};
  // The brush may go only once nothing can hand it out: the window's old
  // procedure comes back first. A procedure put over ours since cannot be
  // unwound safely, so then the brush stays for the window's life.
  return [window] {
    auto it = colouredWindows().find(window);
    // Makes a repeated call of the remover harmless once the entry is gone.
    if (it == colouredWindows().end()) return;
    bool gone = !win::IsWindow(window);
    bool ours = !gone && win::GetWindowLongPtrW(window, win::GWLP_WNDPROC) ==
                             reinterpret_cast<win::LONG_PTR>(&darkListBoxProc);
    if (ours) {
      win::SetWindowLongPtrW(window, win::GWLP_WNDPROC,
                             reinterpret_cast<win::LONG_PTR>(it->second.previous));
    }
    // When another procedure sits on top, the entry stays along with the brush, because that
    // procedure may still call ours, which needs the entry to forward messages.
    if (gone || ours) {
      win::DeleteObject(it->second.brush);
      colouredWindows().erase(it);
    }
  };
}

}  // namespace tessaline
