// One owned Windows handle, closed when its owner goes. Null and
// INVALID_HANDLE_VALUE both mean none, as the calls return either.
#pragma once

#include <utility>

#include "platform/win/windows_base.h"

namespace tessaline {

class winHandle {
 public:
  winHandle() = default;
  explicit winHandle(win::HANDLE h) : h_(h) {}
  ~winHandle() { close(); }
  winHandle(const winHandle&) = delete;
  winHandle& operator=(const winHandle&) = delete;
  winHandle(winHandle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  winHandle& operator=(winHandle&& o) noexcept {
    if (this != &o) {
      close();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }

  bool ok() const { return h_ != nullptr && h_ != win::INVALID_HANDLE_VALUE; }
  win::HANDLE get() const { return h_; }
  // Hands the handle over without closing it.
  win::HANDLE release() { return std::exchange(h_, nullptr); }
  // False when CloseHandle failed; the handle is gone either way.
  bool close() {
    if (!ok()) {
      h_ = nullptr;
      return true;
    }
    bool closed = win::CloseHandle(std::exchange(h_, nullptr)) != 0;
    return closed;
  }

 private:
  win::HANDLE h_ = nullptr;
};

}  // namespace tessaline
