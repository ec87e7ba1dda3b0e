// The visual theme of a window's native control parts.
#pragma once

#include "platform/win/windows_base.h"

namespace win {

// subAppName names the theme class ("Explorer", "DarkMode_Explorer",
// "DarkMode_CFD"); subIdList narrows it (none: null).
HRESULT SetWindowTheme(HWND window, LPCWSTR subAppName, LPCWSTR subIdList);

}  // namespace win
