// Window attributes of the desktop window manager.
#pragma once

#include "platform/win/windows_base.h"

namespace win {

// A 4-byte BOOL: the title bar and frame drawn dark. Windows 10 builds before
// 20H1 know the same setting as attribute 19.
constexpr DWORD DWMWA_USE_IMMERSIVE_DARK_MODE = 20;
constexpr DWORD DWMWA_USE_IMMERSIVE_DARK_MODE_BEFORE_20H1 = 19;

// E_INVALIDARG for an attribute the host does not know or a wrong size,
// E_HANDLE for no window.
HRESULT DwmSetWindowAttribute(HWND window, DWORD attribute, LPCVOID value, DWORD size);
HRESULT DwmGetWindowAttribute(HWND window, DWORD attribute, PVOID value, DWORD size);

}  // namespace win
