// The in-memory module loader: a library image held in memory loaded as a
// module without a file on disk. Windows has no such call; these are our
// own names, shaped after LoadLibraryW, GetProcAddress and FreeLibrary.
#pragma once

#include "platform/win/windows_base.h"

namespace win {

using HMEMORYMODULE = void*;
using FARPROC = void (*)();
using LPCSTR = const char*;

constexpr DWORD ERROR_BAD_EXE_FORMAT = 193;

// The bytes are copied; the caller may drop them once this returns. Null
// with ERROR_BAD_EXE_FORMAT when the image does not load, with
// ERROR_INVALID_PARAMETER when it is empty.
HMEMORYMODULE MemoryLoadLibrary(const void* image, SIZE_T size);
// Null with ERROR_PROC_NOT_FOUND when the module does not export name.
FARPROC MemoryGetProcAddress(HMEMORYMODULE module, LPCSTR name);
BOOL MemoryFreeLibrary(HMEMORYMODULE module);

}  // namespace win
