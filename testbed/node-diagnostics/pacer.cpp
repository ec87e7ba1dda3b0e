#include "testbed/node-diagnostics/pacer.h"

#include <algorithm>
#include <limits>
#include <thread>

namespace testbed {

using steady = std::chrono::steady_clock;

double pacedCeilingMbps(int64_t bytes, int64_t bitsPerSecond) {
  const double waited = static_cast<double>(bytes - static_cast<int64_t>(kPacedPiece)) * 8 /
                        static_cast<double>(bitsPerSecond);
  const double seconds = waited - std::chrono::duration<double>(kPacerBurst).count() - 0.001;
  if (seconds <= 0) return std::numeric_limits<double>::infinity();
  return static_cast<double>(bytes) * 8 / seconds / 1e6;
}

double measuredFloorMbps(int64_t bytes, std::chrono::nanoseconds span, int64_t bitsPerSecond) {
  double mbps = static_cast<double>(bitsPerSecond) / 1e6;
  const double seconds = std::chrono::duration<double>(span).count();
  if (seconds > 0) mbps = std::min(mbps, static_cast<double>(bytes) * 8 / seconds / 1e6);
  return 0.75 * mbps;
}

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
    if (nextFree_ < now - kPacerBurst) nextFree_ = now - kPacerBurst;
    at = nextFree_;
    nextFree_ +=
        std::chrono::nanoseconds(static_cast<int64_t>(n) * 8 * 1000000000 / bitsPerSecond_);
  }
  std::this_thread::sleep_until(at);
}

}  // namespace testbed
