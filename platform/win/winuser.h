// Message boxes.
#pragma once

#include "platform/win/windows_base.h"

namespace win {

constexpr UINT MB_OK = 0x00000000;
constexpr UINT MB_YESNO = 0x00000004;
constexpr UINT MB_ICONERROR = 0x00000010;
constexpr UINT MB_ICONWARNING = 0x00000030;
constexpr UINT MB_ICONINFORMATION = 0x00000040;
constexpr UINT MB_DEFBUTTON2 = 0x00000100;

constexpr INT IDOK = 1;
constexpr INT IDYES = 6;
constexpr INT IDNO = 7;

// On the simulated host nobody sits at the desktop: the box is recorded and
// written to stderr, and answered at once (IDOK, or for MB_YESNO the preset
// answer, else the default button).
INT MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type);

}  // namespace win
