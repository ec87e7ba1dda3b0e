/*
 * Bounds-checks reads and fills in length prefixes after the fact on writes. Reader integers go
 * through take(), whose failure is sticky, so a parser can read several fields and test failed()
 * or done() once.
 */
#include "platform/proxy/tls13/wire.h"

namespace tessaline::proxy::tls13 {

std::span<const uint8_t> reader::take(size_t n) {
  if (failed_ || data_.size() - pos_ < n) {
    failed_ = true;
    // Jumping to the end makes empty() true, so a loop that runs until empty() stops.
    pos_ = data_.size();
    return {};
  }
  auto out = data_.subspan(pos_, n);
  pos_ += n;
  return out;
}

uint8_t reader::u8() {
  auto b = take(1);
  return b.empty() ? 0 : b[0];
}

uint16_t reader::u16() {
  auto b = take(2);
  return b.empty() ? 0 : static_cast<uint16_t>(b[0] << 8 | b[1]);
}

uint32_t reader::u24() {
  auto b = take(3);
  return b.empty() ? 0 : static_cast<uint32_t>(b[0] << 16 | b[1] << 8 | b[2]);
}

void writer::u16(uint16_t v) {
  out_.push_back(static_cast<uint8_t>(v >> 8));
  out_.push_back(static_cast<uint8_t>(v));
}

void writer::u24(uint32_t v) {
  out_.push_back(static_cast<uint8_t>(v >> 16));
  out_.push_back(static_cast<uint8_t>(v >> 8));
  out_.push_back(static_cast<uint8_t>(v));
}

size_t writer::open(int width) {
  const size_t mark = out_.size();
  out_.insert(out_.end(), static_cast<size_t>(width), 0);
  widths_.push_back(width);
  return mark;
}

// Prefixes close innermost first, as widths_ is a stack. With mark 5, width 2 and 307 bytes out,
// len is 300, stored as 0x01 0x2C.
void writer::close(size_t mark) {
  const int width = widths_.back();
  widths_.pop_back();
  const size_t len = out_.size() - mark - static_cast<size_t>(width);
  for (int i = 0; i < width; ++i)
    out_[mark + static_cast<size_t>(i)] = static_cast<uint8_t>(len >> (8 * (width - 1 - i)));
}

}  // namespace tessaline::proxy::tls13
