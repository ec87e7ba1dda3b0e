// Any bytes as Vision input, fed whole and in pieces: the same output and
// the same verdict either way.
#include <cstdlib>
#include <vector>

#include "platform/proxy/vless/vision.h"

namespace vl = tessaline::proxy::vless;

namespace {

const vl::Uuid kUser = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

bool run(const uint8_t* data, size_t size, size_t piece, std::vector<uint8_t>& out) {
  vl::VisionUnpadder u(kUser);
  for (size_t at = 0; at < size; at += piece) {
    size_t n = size - at < piece ? size - at : piece;
    if (u.feed({data + at, n}, out)) return false;
  }
  return !u.finish(out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t piece = size_t(data[0] % 32) + 1;
  // A UUID-led input half the time, so the block parser gets explored.
  std::vector<uint8_t> input;
  if (data[0] & 0x80) input.assign(kUser.begin(), kUser.end());
  input.insert(input.end(), data + 1, data + size);
  std::vector<uint8_t> whole, pieces;
  bool a = run(input.data(), input.size(), input.size() + 1, whole);
  bool b = run(input.data(), input.size(), piece, pieces);
  if (a != b || (a && whole != pieces) || whole.size() > input.size()) std::abort();
  return 0;
}
