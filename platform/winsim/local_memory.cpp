#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include <openssl/crypto.h>

#include "platform/win/winbase_memory.h"
#include "platform/winsim/local_memory.h"

namespace winsim {
namespace {

constexpr win::DWORD kNotEnoughMemory = 8;  // ERROR_NOT_ENOUGH_MEMORY

// Live blocks and their sizes, so a bad or double free is refused instead of
// corrupting the heap.
struct Blocks {
  std::mutex mu;
  std::unordered_map<const void*, size_t> sizes;
};
Blocks& blocks() {
  static Blocks* b = new Blocks;  // outlives static destructors
  return *b;
}

}  // namespace

void* localAllocCopy(const void* data, size_t size) {
  void* p = win::LocalAlloc(win::LMEM_FIXED, size);
  if (p && size) std::memcpy(p, data, size);
  return p;
}

bool localBlockSize(const void* p, size_t& size) {
  auto& b = blocks();
  std::lock_guard lock(b.mu);
  auto it = b.sizes.find(p);
  if (it == b.sizes.end()) return false;
  size = it->second;
  return true;
}

}  // namespace winsim

namespace win {

HLOCAL LocalAlloc(UINT flags, SIZE_T bytes) {
  if (flags & ~(LMEM_ZEROINIT)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  void* p =
      (flags & LMEM_ZEROINIT) ? std::calloc(bytes ? bytes : 1, 1) : std::malloc(bytes ? bytes : 1);
  if (!p) {
    SetLastError(winsim::kNotEnoughMemory);
    return nullptr;
  }
  auto& b = winsim::blocks();
  std::lock_guard lock(b.mu);
  b.sizes[p] = bytes;
  return p;
}

HLOCAL LocalFree(HLOCAL mem) {
  if (!mem) return nullptr;
  size_t size = 0;
  {
    auto& b = winsim::blocks();
    std::lock_guard lock(b.mu);
    auto it = b.sizes.find(mem);
    if (it == b.sizes.end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return mem;
    }
    size = it->second;
    b.sizes.erase(it);
  }
  // Blocks often carry secrets (unprotected data); none outlive the free.
  OPENSSL_cleanse(mem, size);
  std::free(mem);
  return nullptr;
}

}  // namespace win
