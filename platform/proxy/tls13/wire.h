// Reading and writing the vectors of the TLS presentation language: big-endian
// integers and length-prefixed fields.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tessaline::proxy::tls13 {

// Reads stop at the end: a short field sets failed() and yields nothing.
class reader {
 public:
  explicit reader(std::span<const uint8_t> data) : data_(data) {}
  uint8_t u8();
  uint16_t u16();
  uint32_t u24();
  std::span<const uint8_t> take(size_t n);
  // A field behind a length prefix of 1, 2 or 3 bytes.
  std::span<const uint8_t> vec8() { return take(u8()); }
  std::span<const uint8_t> vec16() { return take(u16()); }
  std::span<const uint8_t> vec24() { return take(u24()); }
  bool empty() const { return pos_ == data_.size(); }
  bool failed() const { return failed_; }
  // True when every byte was read and nothing fell short.
  bool done() const { return !failed_ && empty(); }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
  bool failed_ = false;
};

class writer {
 public:
  void u8(uint8_t v) { out_.push_back(v); }
  void u16(uint16_t v);
  void u24(uint32_t v);
  void put(std::span<const uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
  // Opens a length prefix of the given width; close() fills it in.
  size_t open(int width);
  void close(size_t mark);
  std::vector<uint8_t>& bytes() { return out_; }

 private:
  std::vector<uint8_t> out_;
  std::vector<int> widths_;
};

}  // namespace tessaline::proxy::tls13
