// One owned Windows handle, closed when its owner goes. Null and
// INVALID_HANDLE_VALUE both mean none, as the calls return either, so every
// error path lets go of what it opened without a hand-written close.
#pragma once

#include <utility>

#include "platform/win/windows_base.h"

namespace win {

class uniqueHandle {
 public:
  uniqueHandle() = default;
  explicit uniqueHandle(HANDLE h) : h_(h) {}
  ~uniqueHandle() { close(); }
  uniqueHandle(const uniqueHandle&) = delete;
  uniqueHandle& operator=(const uniqueHandle&) = delete;
  uniqueHandle(uniqueHandle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  uniqueHandle& operator=(uniqueHandle&& o) noexcept {
    if (this != &o) {
      close();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }

  bool ok() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return h_; }
  // Hands the handle over without closing it.
  HANDLE release() { return std::exchange(h_, nullptr); }
  // False when CloseHandle failed; the handle is gone either way.
  bool close() {
    if (!ok()) {
      h_ = nullptr;
      return true;
    }
    return CloseHandle(std::exchange(h_, nullptr)) != 0;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace win
