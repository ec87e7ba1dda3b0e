// Sliding window of received counters against replayed datagrams.
#pragma once

#include <cstdint>

namespace wg {

class ReplayFilter {
 public:
  static constexpr uint64_t kWindow = 8192 - 64;
  void reset();
  // True when counter is new and within the window; records it.
  bool accept(uint64_t counter, uint64_t limit);

 private:
  static constexpr unsigned kWords = 8192 / 64;
  uint64_t last_ = 0;
  uint64_t bits_[kWords] = {};
};

}  // namespace wg
