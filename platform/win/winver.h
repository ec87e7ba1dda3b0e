// The version strings of a file: GetFileVersionInfoW's block, read with
// VerQueryValueW.
//
// The simulated host's files carry them in their signature block (see
// wintrust.h): "ProductVersion" and "FileVersion" hold the version,
// "UpdatePlatform" the update platform, under any language block of
// "\StringFileInfo\".
#pragma once

#include "platform/win/windows_base.h"

namespace win {

constexpr DWORD ERROR_RESOURCE_TYPE_NOT_FOUND = 1813;

// The size of the block, 0 with ERROR_RESOURCE_TYPE_NOT_FOUND when the file
// has no version strings. *handle is set to 0.
DWORD GetFileVersionInfoSizeW(LPCWSTR fileName, LPDWORD handle);
BOOL GetFileVersionInfoW(LPCWSTR fileName, DWORD handle, DWORD len, LPVOID data);
// *buffer points into block at the NUL-terminated UTF-16 value and *len
// counts its characters with the NUL; FALSE when there is no such value.
BOOL VerQueryValueW(LPCVOID block, LPCWSTR subBlock, LPVOID* buffer, UINT* len);

}  // namespace win
