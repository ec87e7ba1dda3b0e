// Message boxes, window messages and procedures, focus, cursors, DPI and the
// accessibility events of the desktop.
#pragma once

#include "platform/win/windows_base.h"

namespace win {

using WPARAM = UINT_PTR;
using LPARAM = LONG_PTR;
using LRESULT = LONG_PTR;
using HCURSOR = void*;
using HICON = void*;
using WNDPROC = LRESULT (*)(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
using WNDENUMPROC = BOOL (*)(HWND window, LPARAM lParam);

struct RECT {
  LONG left;
  LONG top;
  LONG right;
  LONG bottom;
};

inline LPCWSTR MAKEINTRESOURCEW(WORD id) {
  return reinterpret_cast<LPCWSTR>(static_cast<ULONG_PTR>(id));
}
constexpr WORD LOWORD(ULONG_PTR v) {
  return static_cast<WORD>(v & 0xFFFF);
}
constexpr WORD HIWORD(ULONG_PTR v) {
  return static_cast<WORD>((v >> 16) & 0xFFFF);
}
constexpr WPARAM MAKEWPARAM(WORD low, WORD high) {
  return static_cast<WPARAM>(low) | (static_cast<WPARAM>(high) << 16);
}

// Message box buttons, icons and default button.
constexpr UINT MB_OK = 0x00000000;
constexpr UINT MB_OKCANCEL = 0x00000001;
constexpr UINT MB_YESNO = 0x00000004;
constexpr UINT MB_TYPEMASK = 0x0000000F;
constexpr UINT MB_ICONERROR = 0x00000010;
constexpr UINT MB_ICONQUESTION = 0x00000020;
constexpr UINT MB_ICONWARNING = 0x00000030;
constexpr UINT MB_ICONINFORMATION = 0x00000040;
constexpr UINT MB_ICONMASK = 0x000000F0;
constexpr UINT MB_DEFBUTTON2 = 0x00000100;
constexpr UINT MB_DEFMASK = 0x00000F00;

constexpr INT IDOK = 1;
constexpr INT IDCANCEL = 2;
constexpr INT IDYES = 6;
constexpr INT IDNO = 7;

// Recorded with its owner, title, text and style for tests to read back.
// Where a test preset an answer for the title, that is the answer. Otherwise
// the person at the display answers a real modal box over the owner (Esc is
// Cancel where the box has one, else OK); without a display nobody can
// confirm, so a box with Cancel answers IDCANCEL and one without answers
// its only or default button.
INT MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type);

// Window messages.
constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_CONTEXTMENU = 0x007B;
constexpr UINT WM_CHANGEUISTATE = 0x0127;
constexpr UINT WM_UPDATEUISTATE = 0x0128;
constexpr UINT WM_QUERYUISTATE = 0x0129;
constexpr UINT WM_CTLCOLORLISTBOX = 0x0134;
constexpr UINT WM_LBUTTONDOWN = 0x0201;
constexpr UINT WM_LBUTTONUP = 0x0202;
constexpr UINT WM_LBUTTONDBLCLK = 0x0203;
constexpr UINT WM_RBUTTONDOWN = 0x0204;
constexpr UINT WM_RBUTTONUP = 0x0205;
constexpr UINT WM_MBUTTONUP = 0x0208;
constexpr UINT WM_USER = 0x0400;
constexpr UINT WM_APP = 0x8000;

// WM_CHANGEUISTATE: the action in the low word, the flags in the high word.
constexpr WORD UIS_SET = 1;
constexpr WORD UIS_CLEAR = 2;
constexpr WORD UIS_INITIALIZE = 3;
constexpr WORD UISF_HIDEFOCUS = 0x1;
constexpr WORD UISF_HIDEACCEL = 0x2;

constexpr INT GWLP_WNDPROC = -4;

// The window's current procedure gets the message; the host's own handles
// what a procedure passes on to DefWindowProcW.
LRESULT SendMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT DefWindowProcW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT CallWindowProcW(WNDPROC previous, HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// GWLP_WNDPROC only: replaces the procedure and returns the previous one (0
// with the error set when the window is gone or the index is unknown).
LONG_PTR SetWindowLongPtrW(HWND window, INT index, LONG_PTR value);
LONG_PTR GetWindowLongPtrW(HWND window, INT index);

BOOL IsWindow(HWND window);
// The parent of a child window; null for a top-level one.
HWND GetParent(HWND window);
// The class name, truncated to the buffer; 0 with the error set on failure.
INT GetClassNameW(HWND window, LPWSTR className, INT maxCount);
// Every descendant window, parents before their children; the callback
// stops the walk by returning FALSE.
BOOL EnumChildWindows(HWND parent, WNDENUMPROC callback, LPARAM lParam);
// A null rectangle is the whole window.
BOOL InvalidateRect(HWND window, const RECT* rect, BOOL erase);
// The window with the keyboard focus in this thread's windows, or null.
HWND GetFocus();
UINT GetDpiForWindow(HWND window);

// System cursors (instance null).
inline const LPCWSTR IDC_ARROW = MAKEINTRESOURCEW(32512);
inline const LPCWSTR IDC_IBEAM = MAKEINTRESOURCEW(32513);
inline const LPCWSTR IDC_WAIT = MAKEINTRESOURCEW(32514);
inline const LPCWSTR IDC_HAND = MAKEINTRESOURCEW(32649);
HCURSOR LoadCursorW(HINSTANCE instance, LPCWSTR cursorName);

BOOL DestroyIcon(HICON icon);

// Accessibility events.
constexpr DWORD EVENT_OBJECT_NAMECHANGE = 0x800C;
constexpr LONG OBJID_CLIENT = static_cast<LONG>(0xFFFFFFFC);
constexpr LONG CHILDID_SELF = 0;
void NotifyWinEvent(DWORD event, HWND window, LONG idObject, LONG idChild);

}  // namespace win
