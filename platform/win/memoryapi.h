// Pages straight from the system: a block freed here goes back to the machine
// at once, where a heap keeps what it freed for later.
#pragma once

#include "platform/win/windows_base.h"

namespace win {

constexpr DWORD MEM_COMMIT = 0x00001000;
constexpr DWORD MEM_RESERVE = 0x00002000;
constexpr DWORD MEM_RELEASE = 0x00008000;
constexpr DWORD PAGE_READWRITE = 0x04;

constexpr DWORD ERROR_INVALID_ADDRESS = 487;

// Reserved and committed read-write pages, zero-filled, at an address of the
// system's choice (address must be null): the only form callers need.
// Anything else fails with ERROR_INVALID_PARAMETER.
void* VirtualAlloc(void* address, SIZE_T size, DWORD allocationType, DWORD protect);
// MEM_RELEASE of a whole block, with size 0. ERROR_INVALID_ADDRESS when the
// address is not the start of a live block; ERROR_INVALID_PARAMETER for a
// non-zero size or another free type.
BOOL VirtualFree(void* address, SIZE_T size, DWORD freeType);

}  // namespace win
