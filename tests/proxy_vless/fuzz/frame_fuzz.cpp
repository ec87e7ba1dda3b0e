// Any bytes as a stream of bridge frames, read in pieces: every frame fits
// its buffer and the reads never pass the input.
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "vpn/core/pkg/reality/frame.h"

namespace rl = tessaline::reality;

namespace {

struct Reader : rl::byteReader {
  const uint8_t* data;
  size_t size, at = 0, piece;
  base::Result<size_t> read(std::span<uint8_t> buf) override {
    size_t n = std::min({buf.size(), piece, size - at});
    std::copy_n(data + at, n, buf.begin());
    at += n;
    return n;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  Reader r;
  r.data = data + 2;
  r.size = size - 2;
  r.piece = size_t(data[0]) + 1;
  std::vector<uint8_t> buf(size_t(data[1]) * 64);
  for (;;) {
    size_t before = r.at;
    auto n = rl::readFrame(r, buf);
    if (!n) break;
    if (*n > buf.size() || r.at != before + 2 + *n) std::abort();
  }
  if (r.at > r.size) std::abort();
  return 0;
}
