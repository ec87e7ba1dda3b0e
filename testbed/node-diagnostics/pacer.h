// A rate limit for one direction of the diagnostics endpoint, shared by all
// its connections: each chunk waits for its share of the wire time.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

namespace testbed {

class pacer {
 public:
  // bits per second; 0 lifts the limit.
  void setRate(int64_t bitsPerSecond);
  int64_t rate() const;
  // Blocks until n more bytes fit the rate.
  void take(size_t n);

 private:
  mutable std::mutex mu_;
  int64_t bitsPerSecond_ = 0;
  std::chrono::steady_clock::time_point nextFree_{};
};

}  // namespace testbed
