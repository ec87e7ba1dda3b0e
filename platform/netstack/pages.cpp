#include "platform/netstack/pages.h"

#include <sys/mman.h>

#include <new>

namespace netstack {

PageBuffer::PageBuffer(size_t size) : size_(size) {
  if (size >= kPagedFrom) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    p_ = static_cast<uint8_t*>(p);
    paged_ = true;
    return;
  }
  // Left uninitialised: every byte is written before it is read.
  p_ = new uint8_t[size];
}

void PageBuffer::reset() {
  if (!p_) return;
  if (paged_) {
    munmap(p_, size_);
  } else {
    delete[] p_;
  }
  p_ = nullptr;
  size_ = 0;
  paged_ = false;
}

}  // namespace netstack
