/*
 * Checks the colour palettes and the choice between them. The colours and darkThemeActive are
 * globals that applyThemePalette rewrites, so the tests apply a theme and then read them directly.
 * Where the setting leaves the choice to Windows, a helper first writes the registry value that
 * the theme code will read. Because both the globals and the registry outlast a test, the fixture
 * puts them back after each one.
 */
#include <gtest/gtest.h>

#include "platform/win/winreg.h"
#include "tests/uitest/uitest.h"
#include "vpn/client/cmd/tessaline/ui/theme_windows.h"

namespace {

using namespace tessaline;

constexpr char16_t kPersonalize[] =
    u"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";

// What the registry says of the apps' theme: a DWORD, something else, or no
// value or key at all.
void setAppsTheme(std::optional<win::DWORD> dword, bool asText = false) {
  // Starting from no key keeps a value or type from the previous row from leaking in. The result
  // is ignored, since the key may well not exist.
  win::RegDeleteKeyW(win::HKEY_CURRENT_USER, kPersonalize);
  // Leaves the key absent, which is the "no key" case.
  if (!dword && !asText) return;
  win::HKEY key = nullptr;
  ASSERT_EQ(win::RegCreateKeyExW(win::HKEY_CURRENT_USER, kPersonalize, 0, nullptr, 0,
                                 win::KEY_SET_VALUE, nullptr, &key, nullptr),
            win::ERROR_SUCCESS);
  // The text is "0" on purpose: code that ignored the value's type could take it for the number
  // that means dark. sizeof counts bytes and includes the terminator, as a REG_SZ value expects.
  if (asText) {
    const char16_t text[] = u"0";
    win::RegSetValueExW(key, u"AppsUseLightTheme", 0, win::REG_SZ,
                        reinterpret_cast<const win::BYTE*>(text), sizeof text);
  } else if (dword) {
    win::RegSetValueExW(key, u"AppsUseLightTheme", 0, win::REG_DWORD,
                        reinterpret_cast<const win::BYTE*>(&*dword), sizeof *dword);
  }
  win::RegCloseKey(key);
}

// Restores the light palette and removes the registry key after each test, failed ones included,
// since TearDown still runs after a fatal assertion in the body.
class PaletteTest : public ::testing::Test {
 protected:
  void TearDown() override {
    setAppsTheme(std::nullopt);
    applyThemePalette("light");
  }
};

TEST_F(PaletteTest, EveryColourOfBothPalettes) {
  struct Row {
    const char* name;
    // A pointer, so that one table can be compared against the globals after each switch; a copied
    // colour would stay at its value from before the first switch.
    colorRef* colour;
    colorRef light, dark;
  };
  const Row rows[] = {
      {"accent", &accentColor, rgbColor(0x33, 0x6E, 0xF6), rgbColor(0x33, 0x6E, 0xF6)},
      {"header", &headerColor, rgbColor(0x0F, 0x17, 0x2A), rgbColor(0x07, 0x10, 0x1D)},
      {"window", &windowColor, rgbColor(0xF3, 0xF6, 0xFB), rgbColor(0x0A, 0x12, 0x1E)},
      {"surface", &surfaceColor, rgbColor(0xFF, 0xFF, 0xFF), rgbColor(0x11, 0x1B, 0x2A)},
      {"input", &inputColor, rgbColor(0xFF, 0xFF, 0xFF), rgbColor(0x0D, 0x16, 0x24)},
      {"text", &textColor, rgbColor(0x1A, 0x23, 0x32), rgbColor(0xE2, 0xE8, 0xF0)},
      {"muted", &mutedTextColor, rgbColor(0x64, 0x74, 0x8B), rgbColor(0x94, 0xA3, 0xB8)},
      {"success", &successColor, rgbColor(0x16, 0xA3, 0x4A), rgbColor(0x16, 0xA3, 0x4A)},
      {"warning", &warningColor, rgbColor(0xD9, 0x77, 0x06), rgbColor(0xD9, 0x77, 0x06)},
      {"error", &errorColor, rgbColor(0xDC, 0x26, 0x26), rgbColor(0xDC, 0x26, 0x26)},
      {"disconnect", &disconnectColor, rgbColor(0xB9, 0x1C, 0x1C), rgbColor(0xFC, 0xA5, 0xA5)},
      {"version", &versionTextColor, rgbColor(0xB4, 0xC2, 0xD9), rgbColor(0xA5, 0xB4, 0xCD)},
      {"update card", &updateCardColor, rgbColor(0xFF, 0xF4, 0xC7), rgbColor(0x3A, 0x2D, 0x0D)},
      {"update card text", &updateCardTextColor, rgbColor(0x92, 0x40, 0x0E),
       rgbColor(0xFD, 0xE6, 0x8A)},
      {"update button", &updateButtonColor, rgbColor(0x25, 0x63, 0xEB), rgbColor(0xFB, 0xBF, 0x24)},
      {"update button text", &updateButtonTextColor, rgbColor(0xFF, 0xFF, 0xFF),
       rgbColor(0x11, 0x18, 0x27)},
      {"update button disabled", &updateButtonDisabledColor, rgbColor(0xCB, 0xD5, 0xE1),
       rgbColor(0x37, 0x41, 0x51)},
      {"update button disabled text", &updateButtonDisabledTextColor, rgbColor(0x47, 0x55, 0x69),
       rgbColor(0xD1, 0xD5, 0xDB)},
  };
  // Dark goes first and light second, so the switch back is tested too: a colour that differs
  // between the palettes and was not rewritten would still hold its dark value and fail below.
  // Rows with equal columns, such as accent, check the value only.
  applyThemePalette("dark");
  EXPECT_TRUE(darkThemeActive);
  for (const auto& r : rows) EXPECT_EQ(*r.colour, r.dark) << r.name;
  applyThemePalette("light");
  EXPECT_FALSE(darkThemeActive);
  for (const auto& r : rows) EXPECT_EQ(*r.colour, r.light) << r.name;
  // The packed colour is 0xF66E33, with red lowest. Reading it in the usual 0xRRGGBB order would
  // swap red and blue and give (F6, 6E, 33).
  EXPECT_EQ(toQColor(accentColor), QColor(0x33, 0x6E, 0xF6)) << "red in the low byte";
}

// The setting decides unless it leaves it to Windows, whose value is read
// anew each time and counts as light unless it reads 0.
TEST_F(PaletteTest, TheThemeSettingAndTheSystemsChoice) {
  struct Row {
    const char* theme;
    std::optional<win::DWORD> apps;
    bool text;
    bool dark;
  };
  // The first two rows set the registry against the setting, which must win; the first also shows
  // that spaces and case are ignored. An empty string and "auto" act like "system". An absent or
  // wrongly typed value falls to light.
  const Row rows[] = {
      {"  DARK ", 1, false, true},
      {"light", 0, false, false},
      {"system", 0, false, true},
      {"", 0, false, true},
      {"auto", 0, false, true},
      {"system", 1, false, false},
      {"system", std::nullopt, false, false},  // no key
      {"system", std::nullopt, true, false},   // not an integer
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message() << "theme '" << r.theme << "' apps "
                                    << (r.apps   ? std::to_string(*r.apps)
                                        : r.text ? "text"
                                                 : "none"));
    setAppsTheme(r.apps, r.text);
    // Asked before the palette is applied, while darkThemeActive still holds the previous row's
    // outcome, so an answer taken from that flag would show up where rows differ.
    EXPECT_EQ(themeModeIsDark(r.theme), r.dark);
    applyThemePalette(r.theme);
    EXPECT_EQ(darkThemeActive, r.dark);
    // One colour is enough to show that the palette itself followed the flag; the full table is
    // covered by the test above.
    EXPECT_EQ(surfaceColor, r.dark ? rgbColor(0x11, 0x1B, 0x2A) : rgbColor(0xFF, 0xFF, 0xFF));
  }
}

}  // namespace
