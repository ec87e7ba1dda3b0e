/*
 * Takes a buffer from VirtualAlloc from kPagedFrom bytes up and from new[] below that, with paged_
 * recording which, so that reset returns it the same way.
 */
#include "platform/netstack/pages.h"

#include <new>

#include "platform/win/memoryapi.h"

namespace netstack {

PageBuffer::PageBuffer(size_t size) : size_(size) {
  if (size >= kPagedFrom) {
    void* p =
        win::VirtualAlloc(nullptr, size, win::MEM_COMMIT | win::MEM_RESERVE, win::PAGE_READWRITE);
    if (!p) throw std::bad_alloc();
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
    // MEM_RELEASE demands a size of 0 and frees the whole reservation.
    win::VirtualFree(p_, 0, win::MEM_RELEASE);
  } else {
    delete[] p_;
  }
  p_ = nullptr;
  size_ = 0;
  paged_ = false;
}

}  // namespace netstack
