// Local memory: the buffers that Windows calls hand back to be freed with LocalFree.
#pragma once

#include "platform/win/windows_base.h"

namespace win {

using HLOCAL = void*;

constexpr UINT LMEM_FIXED = 0x0000;
constexpr UINT LMEM_MOVEABLE = 0x0002;
constexpr UINT LMEM_ZEROINIT = 0x0040;
constexpr UINT LPTR = LMEM_FIXED | LMEM_ZEROINIT;

// Fixed blocks only: LMEM_MOVEABLE fails with ERROR_INVALID_PARAMETER.
HLOCAL LocalAlloc(UINT flags, SIZE_T bytes);
// NULL on success; the block itself, with ERROR_INVALID_HANDLE, when it was
// not allocated here or was freed already.
HLOCAL LocalFree(HLOCAL mem);

}  // namespace win
