// A rate limit for one direction of the diagnostics endpoint, shared by all
// its connections: each chunk waits for its share of the wire time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace testbed {

// The endpoint writes a paced download in pieces of this size.
inline constexpr size_t kPacedPiece = 64 * 1024;
// Idle time the pacer keeps, so a piece after a pause goes at once.
inline constexpr std::chrono::milliseconds kPacerBurst{20};

// The fastest rate a client can honestly measure for bytes paced at
// bitsPerSecond, in Mbit/s: its first piece and the saved burst go at once,
// every later byte waits for its wire time, and a millisecond clock may cut
// one millisecond off the phase.
double pacedCeilingMbps(int64_t bytes, int64_t bitsPerSecond);
// The slowest rate a client may show for bytes paced at bitsPerSecond that
// the endpoint counted over span, in Mbit/s: three quarters of the pace, or
// of what crossed when a loaded machine could not keep the pace. Below it
// the client's number is made up.
double measuredFloorMbps(int64_t bytes, std::chrono::nanoseconds span, int64_t bitsPerSecond);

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
