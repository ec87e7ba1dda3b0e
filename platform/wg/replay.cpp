#include "platform/wg/replay.h"

#include <cstring>

namespace wg {

void ReplayFilter::reset() {
  last_ = 0;
  std::memset(bits_, 0, sizeof bits_);
}

bool ReplayFilter::accept(uint64_t counter, uint64_t limit) {
  if (counter >= limit) return false;
  uint64_t index = counter >> 6;
  if (counter > last_) {
    uint64_t current = last_ >> 6;
    uint64_t diff = index - current;
    if (diff > kWords) diff = kWords;
    for (uint64_t i = 1; i <= diff; i++) bits_[(current + i) % kWords] = 0;
    last_ = counter;
  } else if (last_ - counter > kWindow) {
    return false;
  }
  uint64_t& word = bits_[index % kWords];
  uint64_t bit = uint64_t(1) << (counter & 63);
  if (word & bit) return false;
  word |= bit;
  return true;
}

}  // namespace wg
