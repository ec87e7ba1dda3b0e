#include "testbed/node-diagnostics/pacer.h"

#include <thread>

namespace testbed {

using steady = std::chrono::steady_clock;

void pacer::setRate(int64_t bitsPerSecond) {
  std::lock_guard lock(mu_);
  bitsPerSecond_ = bitsPerSecond;
  nextFree_ = steady::now();
}

int64_t pacer::rate() const {
  std::lock_guard lock(mu_);
  return bitsPerSecond_;
}

void pacer::take(size_t n) {
  steady::time_point at;
  {
    std::lock_guard lock(mu_);
    if (bitsPerSecond_ <= 0) return;
    auto now = steady::now();
    // Idle time is not saved up beyond a short burst.
    if (nextFree_ < now - std::chrono::milliseconds(20))
      nextFree_ = now - std::chrono::milliseconds(20);
    at = nextFree_;
    nextFree_ +=
        std::chrono::nanoseconds(static_cast<int64_t>(n) * 8 * 1000000000 / bitsPerSecond_);
  }
  std::this_thread::sleep_until(at);
}

}  // namespace testbed
