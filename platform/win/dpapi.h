// Data protection: bytes sealed to the current user of this host.
#pragma once

#include "platform/win/windows_base.h"

namespace win {

struct DATA_BLOB {
  DWORD cbData;
  BYTE* pbData;
};
using PDATA_BLOB = DATA_BLOB*;

struct CRYPTPROTECT_PROMPTSTRUCT {
  DWORD cbSize;
  DWORD dwPromptFlags;
  HWND hwndApp;
  LPCWSTR szPrompt;
};

constexpr DWORD CRYPTPROTECT_UI_FORBIDDEN = 0x1;

// The output's pbData comes from LocalAlloc; free it with LocalFree. Sealed
// data opens only for the same user on the same host, with the same optional
// entropy; anything else, or any change to it, fails with ERROR_INVALID_DATA.
BOOL CryptProtectData(DATA_BLOB* dataIn, LPCWSTR dataDescription, DATA_BLOB* optionalEntropy,
                      PVOID reserved, CRYPTPROTECT_PROMPTSTRUCT* promptStruct, DWORD flags,
                      DATA_BLOB* dataOut);
// A description, when asked for, comes from LocalAlloc too.
BOOL CryptUnprotectData(DATA_BLOB* dataIn, LPWSTR* dataDescription, DATA_BLOB* optionalEntropy,
                        PVOID reserved, CRYPTPROTECT_PROMPTSTRUCT* promptStruct, DWORD flags,
                        DATA_BLOB* dataOut);

}  // namespace win
