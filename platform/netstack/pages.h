// Storage for socket buffers. Large ones come straight from the system, so
// that freeing them gives the memory back at once: a heap keeps what it has
// freed for later, and the buffers of a burst of bulk connections would stay
// with the process long after the connections ended.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

namespace netstack {

class PageBuffer {
 public:
  // From here on the system's pages are worth their cost (a call and the first touch of each page).
  static constexpr size_t kPagedFrom = 256 << 10;

  PageBuffer() = default;
  explicit PageBuffer(size_t size);
  ~PageBuffer() { reset(); }
  PageBuffer(PageBuffer&& o) noexcept
      : p_(std::exchange(o.p_, nullptr)),
        size_(std::exchange(o.size_, 0)),
        paged_(std::exchange(o.paged_, false)) {}
  PageBuffer& operator=(PageBuffer&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
      size_ = std::exchange(o.size_, 0);
      paged_ = std::exchange(o.paged_, false);
    }
    return *this;
  }
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;

  uint8_t* get() const { return p_; }
  size_t size() const { return size_; }
  // Whether the storage came from the system's pages (and goes back to them).
  bool paged() const { return paged_; }
  void reset();

 private:
  uint8_t* p_ = nullptr;
  size_t size_ = 0;
  bool paged_ = false;
};

}  // namespace netstack
