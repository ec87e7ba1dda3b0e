// Starting programs through the shell, the command-line splitting rules and
// the notification area's icons.
#pragma once

#include "platform/win/windows_base.h"
#include "platform/win/winuser.h"

namespace win {

constexpr ULONG SEE_MASK_DEFAULT = 0x00000000;
constexpr ULONG SEE_MASK_NOCLOSEPROCESS = 0x00000040;
constexpr ULONG SEE_MASK_NOASYNC = 0x00000100;
constexpr ULONG SEE_MASK_FLAG_NO_UI = 0x00000400;

constexpr INT SW_HIDE = 0;
constexpr INT SW_SHOWNORMAL = 1;

struct SHELLEXECUTEINFOW {
  DWORD cbSize;
  ULONG fMask;
  HWND hwnd;
  LPCWSTR lpVerb;
  LPCWSTR lpFile;
  LPCWSTR lpParameters;
  LPCWSTR lpDirectory;
  INT nShow;
  HINSTANCE hInstApp;
  LPVOID lpIDList;
  LPCWSTR lpClass;
  HKEY hkeyClass;
  DWORD dwHotKey;
  HANDLE hIcon;  // or hMonitor
  HANDLE hProcess;
};
using LPSHELLEXECUTEINFOW = SHELLEXECUTEINFOW*;

// The verb "runas" starts the program elevated after the user has agreed
// (ERROR_CANCELLED when the user declines).
BOOL ShellExecuteExW(SHELLEXECUTEINFOW* executeInfo);

// The array is one LocalAlloc block; release it with LocalFree.
LPWSTR* CommandLineToArgvW(LPCWSTR cmdLine, int* numArgs);

// Notification-area icons.
constexpr DWORD NIM_ADD = 0x0;
constexpr DWORD NIM_MODIFY = 0x1;
constexpr DWORD NIM_DELETE = 0x2;

constexpr UINT NIF_MESSAGE = 0x01;
constexpr UINT NIF_ICON = 0x02;
constexpr UINT NIF_TIP = 0x04;
constexpr UINT NIF_STATE = 0x08;
constexpr UINT NIF_INFO = 0x10;
constexpr UINT NIF_SHOWTIP = 0x80;

constexpr DWORD NIS_HIDDEN = 0x1;

constexpr DWORD NIIF_NONE = 0x0;
constexpr DWORD NIIF_INFO = 0x1;
constexpr DWORD NIIF_WARNING = 0x2;
constexpr DWORD NIIF_ERROR = 0x3;

// The icon's callback message carries the icon id in wParam and, in lParam,
// the mouse message (WM_LBUTTONUP, WM_RBUTTONUP, WM_MBUTTONUP) or one of these.
constexpr UINT NIN_BALLOONUSERCLICK = WM_USER + 5;

struct NOTIFYICONDATAW {
  DWORD cbSize;
  HWND hWnd;
  UINT uID;
  UINT uFlags;
  UINT uCallbackMessage;
  HICON hIcon;
  WCHAR szTip[128];
  DWORD dwState;
  DWORD dwStateMask;
  WCHAR szInfo[256];
  UINT uTimeout;  // or uVersion
  WCHAR szInfoTitle[64];
  DWORD dwInfoFlags;
  GUID guidItem;
  HICON hBalloonIcon;
};
using PNOTIFYICONDATAW = NOTIFYICONDATAW*;

// The icon of (hWnd, uID): added (FALSE when it exists), changed in the
// fields uFlags names (FALSE when it does not) or removed. Mouse releases on
// the icon reach hWnd's procedure as uCallbackMessage.
BOOL Shell_NotifyIconW(DWORD message, PNOTIFYICONDATAW data);

}  // namespace win
