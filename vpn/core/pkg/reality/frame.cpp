#include "vpn/core/pkg/reality/frame.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace tessaline::reality {
namespace {

// Fills buf; got says how many bytes came before an end or an error.
base::Error readFull(byteReader& r, std::span<uint8_t> buf, size_t& got) {
  got = 0;
  while (got < buf.size()) {
    auto n = r.read(buf.subspan(got));
    if (!n) return n.error();
    if (*n == 0) return got == 0 ? errEndOfStream() : errUnexpectedEnd();
    got += *n;
  }
  return {};
}

}  // namespace

const base::Error& errFrameTooLarge() {
  static const base::Error e = base::newError("reality: frame too large");
  return e;
}

const base::Error& errFrameExceedsBuffer() {
  static const base::Error e = base::newError("reality: frame exceeds buffer");
  return e;
}

const base::Error& errEndOfStream() {
  static const base::Error e = base::newError("EOF");
  return e;
}

const base::Error& errUnexpectedEnd() {
  static const base::Error e = base::newError("unexpected EOF");
  return e;
}

base::Error writeFrame(byteWriter& w, std::span<const uint8_t> datagram) {
  if (datagram.size() > maxFrameLength) return errFrameTooLarge();
  std::vector<uint8_t> frame;
  frame.reserve(2 + datagram.size());
  frame.push_back(uint8_t(datagram.size() >> 8));
  frame.push_back(uint8_t(datagram.size()));
  frame.insert(frame.end(), datagram.begin(), datagram.end());
  return w.write(frame);
}

base::Error appendFrame(std::vector<uint8_t>& out, std::span<const uint8_t> datagram) {
  if (datagram.size() > maxFrameLength) return errFrameTooLarge();
  out.push_back(uint8_t(datagram.size() >> 8));
  out.push_back(uint8_t(datagram.size()));
  out.insert(out.end(), datagram.begin(), datagram.end());
  return {};
}

frameReader::frameReader(byteReader& r, size_t capacity)
    : r_(r), buf_(std::max(capacity, 2 + maxFrameLength)) {}

size_t frameReader::heldFrame() const {
  size_t held = end_ - at_;
  if (held < 2) return 0;
  size_t whole = 2 + (size_t(buf_[at_]) << 8 | buf_[at_ + 1]);
  return held >= whole ? whole : 0;
}

bool frameReader::hasFrame() const {
  return heldFrame() != 0;
}

base::Result<std::span<const uint8_t>> frameReader::next() {
  for (;;) {
    if (size_t whole = heldFrame()) {
      std::span<const uint8_t> datagram(buf_.data() + at_ + 2, whole - 2);
      at_ += whole;
      return datagram;
    }
    const size_t held = end_ - at_;
    // The partial frame moves to the front when the largest one might not
    // fit behind it; only here do earlier views go stale.
    if (buf_.size() - at_ < 2 + maxFrameLength) {
      std::memmove(buf_.data(), buf_.data() + at_, held);
      at_ = 0;
      end_ = held;
    }
    auto n = r_.read({buf_.data() + end_, buf_.size() - end_});
    if (!n) return n.error();
    if (*n == 0) return held == 0 ? errEndOfStream() : errUnexpectedEnd();
    end_ += *n;
  }
}

base::Result<size_t> readFrame(byteReader& r, std::span<uint8_t> buf) {
  uint8_t head[2];
  size_t got = 0;
  if (base::Error e = readFull(r, head, got)) return e;
  size_t n = size_t(head[0]) << 8 | head[1];
  if (n > buf.size()) return errFrameExceedsBuffer();
  if (base::Error e = readFull(r, buf.first(n), got)) {
    // Inside the frame, any end is an unexpected one.
    if (e == errEndOfStream()) return errUnexpectedEnd();
    return e;
  }
  return n;
}

}  // namespace tessaline::reality
