#include <sys/mman.h>

#include <mutex>
#include <unordered_map>

#include "platform/win/memoryapi.h"

namespace winsim {
namespace {

constexpr win::DWORD kNotEnoughMemory = 8;  // ERROR_NOT_ENOUGH_MEMORY

// The system needs each block's size to give it back; Windows knows it from
// the address alone.
struct Regions {
  std::mutex mu;
  std::unordered_map<void*, size_t> sizes;
};
Regions& regions() {
  static Regions* r = new Regions;  // outlives static destructors
  return *r;
}

}  // namespace
}  // namespace winsim

namespace win {

void* VirtualAlloc(void* address, SIZE_T size, DWORD allocationType, DWORD protect) {
  if (address || size == 0 || allocationType != (MEM_COMMIT | MEM_RESERVE) ||
      protect != PAGE_READWRITE) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    SetLastError(winsim::kNotEnoughMemory);
    return nullptr;
  }
  auto& r = winsim::regions();
  std::lock_guard lock(r.mu);
  r.sizes[p] = size;
  return p;
}

BOOL VirtualFree(void* address, SIZE_T size, DWORD freeType) {
  if (size != 0 || freeType != MEM_RELEASE) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  size_t bytes = 0;
  {
    auto& r = winsim::regions();
    std::lock_guard lock(r.mu);
    auto it = r.sizes.find(address);
    if (it == r.sizes.end()) {
      SetLastError(ERROR_INVALID_ADDRESS);
      return FALSE;
    }
    bytes = it->second;
    r.sizes.erase(it);
  }
  munmap(address, bytes);
  return TRUE;
}

}  // namespace win
