#include <algorithm>
#include <cstring>

#include "platform/netstack/core.h"

namespace netstack::detail {

void ByteRing::grow(size_t need, bool force) {
  size_t old = cap_;
  // Four times over: a ring filling up at line rate is copied into its next
  // storage only a few times on its way to the limit.
  size_t cap = std::max<size_t>(old * 4, 16384);
  while (cap < need) cap *= 4;
  cap = std::min(cap, limit_);
  if (!force) cap = std::min(cap, old + budget_.grant(old));
  cap = std::max(cap, need);
  PageBuffer next(cap);
  copyOut(0, next.get(), size_);
  buf_ = std::make_shared<PageBuffer>(std::move(next));
  cap_ = cap;
  head_ = 0;
  budget_.add(cap - old);
}

void ByteRing::release() {
  if (size_ != 0 || cap_ == 0) return;
  budget_.sub(cap_);
  buf_.reset();
  cap_ = 0;
  head_ = 0;
}

size_t ByteRing::push(std::span<const uint8_t> data, bool force) {
  size_t n = std::min(data.size(), room());
  if (!force) n = std::min(n, cap_ - size_ + budget_.grant(cap_));
  if (n == 0) return 0;
  if (size_ + n > cap_) grow(size_ + n, force);
  size_t cap = cap_;
  size_t tail = (head_ + size_) % cap;
  size_t first = std::min(n, cap - tail);
  std::memcpy(buf_->get() + tail, data.data(), first);
  std::memcpy(buf_->get(), data.data() + first, n - first);
  size_ += n;
  return n;
}

void ByteRing::peek(size_t off, size_t n, std::span<const uint8_t>& a,
                    std::span<const uint8_t>& b) const {
  if (n == 0) {
    a = b = {};
    return;
  }
  size_t cap = cap_;
  size_t start = (head_ + off) % cap;
  size_t first = std::min(n, cap - start);
  a = std::span<const uint8_t>(buf_->get() + start, first);
  b = std::span<const uint8_t>(buf_->get(), n - first);
}

void ByteRing::copyOut(size_t off, uint8_t* dst, size_t n) const {
  std::span<const uint8_t> a, b;
  peek(off, n, a, b);
  if (!a.empty()) std::memcpy(dst, a.data(), a.size());
  if (!b.empty()) std::memcpy(dst + a.size(), b.data(), b.size());
}

void ByteRing::consume(size_t n) {
  n = std::min(n, size_);
  if (n == 0) return;
  head_ = (head_ + n) % cap_;
  size_ -= n;
  if (size_ == 0) {
    head_ = 0;
    // Idle storage is kept for the next burst unless memory runs short:
    // given back at each pause, it would be grown (and copied) anew.
    if (budget_.room() < budget_.limit / 4) release();
  }
}

}  // namespace netstack::detail
