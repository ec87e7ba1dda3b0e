// A close awaited by what it reports rather than by a fixed stretch of wall
// time. The limit runs only while the close reports nothing, and it is counted
// in the waiter's own wake-ups: a machine that serves this process late
// stretches the limit with the close, while a close that stops reporting still
// runs out of it, so its caller fails closed and says so.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace tessaline {

class closeProgress {
 public:
  // How many wake-ups the waiter makes over one limit.
  static constexpr int64_t slicesPerLimit = 20;

  // One step of the close is done; the waiter's count starts again.
  void advance();
  // The close is over, whatever its result.
  void finish();
  // True once finished; false when a whole limit of wake-ups passed with no
  // step. Each wake-up counts once, however late the machine made it.
  bool awaitFor(std::chrono::nanoseconds limit);

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  uint64_t steps_ = 0;
  bool finished_ = false;
};

// The close this thread runs, for noteCloseProgress below; the previous one
// comes back when the scope ends.
class closeProgressScope {
 public:
  explicit closeProgressScope(closeProgress& progress);
  ~closeProgressScope();
  closeProgressScope(const closeProgressScope&) = delete;
  closeProgressScope& operator=(const closeProgressScope&) = delete;

 private:
  closeProgress* previous_;
};

// A step of the close running on this thread, if any; a no-op elsewhere, so
// the work a close shares with other callers reports without knowing.
void noteCloseProgress();

}  // namespace tessaline
