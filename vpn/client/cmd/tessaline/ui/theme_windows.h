// The palette every window, dialog and custom widget paints with, chosen
// once per process from the theme setting, and the dark or light look that
// Windows gives a window's title bar and native controls.
#pragma once

#include <functional>
#include <string_view>

#include <QColor>

#include "platform/win/windows_base.h"

namespace tessaline {

// A Windows colour reference: red in the low byte, then green, then blue.
using colorRef = win::DWORD;
constexpr colorRef rgbColor(unsigned r, unsigned g, unsigned b) {
  return r | (g << 8) | (b << 16);
}
QColor toQColor(colorRef c);

// The eighteen process-wide colours; the light values from process start.
// applyThemePalette sets fourteen of them; accent, success, warning and
// error never change.
extern colorRef accentColor, headerColor, windowColor, surfaceColor, inputColor, textColor,
    mutedTextColor, successColor, warningColor, errorColor, disconnectColor, versionTextColor,
    updateCardColor, updateCardTextColor, updateButtonColor, updateButtonTextColor,
    updateButtonDisabledColor, updateButtonDisabledTextColor;
// Set only by applyThemePalette, before any window exists.
extern bool darkThemeActive;

bool systemUsesDarkTheme();
bool themeModeIsDark(std::string_view theme);
void applyThemePalette(std::string_view theme);

void applyWindowTheme(win::HWND window, bool dark);
void applyControlTheme(win::HWND window, bool dark);
std::string_view nativeControlThemeName(std::string_view className, bool dark);

// An empty function when nothing was installed.
std::function<void()> installDarkListBoxColors(win::HWND window);

}  // namespace tessaline
