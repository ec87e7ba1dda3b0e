#include "platform/proxy/vless/vision_stream.h"

#include <algorithm>
#include <cstring>

namespace tessaline::proxy::vless {

VisionStream::VisionStream(std::unique_ptr<Stream> inner, const Uuid& user, RandomFill random)
    : inner_(std::move(inner)), padder_(user, std::move(random)), unpadder_(user), wire_(16384) {}

base::Result<size_t> VisionStream::read(std::span<uint8_t> buf) {
  // Unpadded bytes need no unpadder: they are read in place, uncopied.
  if (readyAt_ == ready_.size() && !ended_ && unpadder_.passesThrough()) {
    auto n = inner_->read(buf);
    if (n && *n == 0) ended_ = true;
    return n;
  }
  while (readyAt_ == ready_.size() && !ended_) {
    ready_.clear();
    readyAt_ = 0;
    auto n = inner_->read(wire_);
    if (!n) return n.error();
    if (*n == 0) {
      ended_ = true;
      if (base::Error e = unpadder_.finish(ready_)) return e;
    } else if (base::Error e = unpadder_.feed({wire_.data(), *n}, ready_)) {
      return e;
    }
  }
  size_t n = std::min(buf.size(), ready_.size() - readyAt_);
  if (n > 0) std::memcpy(buf.data(), ready_.data() + readyAt_, n);
  readyAt_ += n;
  return n;
}

base::Error VisionStream::writeAll(std::span<const uint8_t> data) {
  if (!padder_.padding()) return inner_->writeAll(data);
  return inner_->writeAll(padder_.wrap(data));
}

}  // namespace tessaline::proxy::vless
