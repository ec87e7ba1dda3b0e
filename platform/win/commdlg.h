// The common file-open dialog.
#pragma once

#include "platform/win/windows_base.h"

namespace win {

using LPOFNHOOKPROC = UINT_PTR (*)(HWND, UINT, UINT_PTR, LONG_PTR);

struct OPENFILENAMEW {
  DWORD lStructSize;
  HWND hwndOwner;
  HINSTANCE hInstance;
  // Pairs of description and patterns ("*.exe;*.com"), each NUL-terminated,
  // the list ended by a second NUL.
  LPCWSTR lpstrFilter;
  LPWSTR lpstrCustomFilter;
  DWORD nMaxCustFilter;
  // 1-based; the pair chosen comes back here.
  DWORD nFilterIndex;
  // In: the initial file name (or an empty string). Out: one full path, or
  // with OFN_ALLOWMULTISELECT and several files the folder and then each
  // file name, NUL-separated and ended by a second NUL.
  LPWSTR lpstrFile;
  DWORD nMaxFile;
  LPWSTR lpstrFileTitle;
  DWORD nMaxFileTitle;
  LPCWSTR lpstrInitialDir;
  LPCWSTR lpstrTitle;
  DWORD Flags;
  WORD nFileOffset;
  WORD nFileExtension;
  LPCWSTR lpstrDefExt;
  LONG_PTR lCustData;
  LPOFNHOOKPROC lpfnHook;
  LPCWSTR lpTemplateName;
  void* pvReserved;
  DWORD dwReserved;
  DWORD FlagsEx;
};
using LPOPENFILENAMEW = OPENFILENAMEW*;

constexpr DWORD OFN_READONLY = 0x00000001;
constexpr DWORD OFN_HIDEREADONLY = 0x00000004;
constexpr DWORD OFN_NOCHANGEDIR = 0x00000008;
constexpr DWORD OFN_ALLOWMULTISELECT = 0x00000200;
constexpr DWORD OFN_PATHMUSTEXIST = 0x00000800;
constexpr DWORD OFN_FILEMUSTEXIST = 0x00001000;
constexpr DWORD OFN_EXPLORER = 0x00080000;

// CommDlgExtendedError codes.
constexpr DWORD CDERR_DIALOGFAILURE = 0xFFFF;
constexpr DWORD CDERR_STRUCTSIZE = 0x0001;
constexpr DWORD CDERR_INITIALIZATION = 0x0002;
constexpr DWORD FNERR_SUBCLASSFAILURE = 0x3001;
constexpr DWORD FNERR_INVALIDFILENAME = 0x3002;
constexpr DWORD FNERR_BUFFERTOOSMALL = 0x3003;

// TRUE with the chosen files; FALSE when the user cancelled
// (CommDlgExtendedError 0) or the dialog failed (its code). Unless
// OFN_NOCHANGEDIR is set, the process's current directory becomes the
// chosen files' folder. FNERR_BUFFERTOOSMALL leaves the needed size in
// characters in the first WORD of lpstrFile.
BOOL GetOpenFileNameW(LPOPENFILENAMEW ofn);
// The error of this thread's last common dialog; 0 after a cancel.
DWORD CommDlgExtendedError();

}  // namespace win
