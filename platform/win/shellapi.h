// Starting programs through the shell, and the command-line splitting rules.
#pragma once

#include "platform/win/windows_base.h"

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

}  // namespace win
