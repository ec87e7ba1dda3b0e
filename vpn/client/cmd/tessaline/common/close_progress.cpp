#include "vpn/client/cmd/tessaline/common/close_progress.h"

#include <algorithm>

namespace tessaline {
namespace {

thread_local closeProgress* currentClose = nullptr;

}  // namespace

void closeProgress::advance() {
  {
    std::lock_guard lock(mu_);
    ++steps_;
  }
  changed_.notify_all();
}

void closeProgress::finish() {
  {
    std::lock_guard lock(mu_);
    finished_ = true;
  }
  changed_.notify_all();
}

bool closeProgress::awaitFor(std::chrono::nanoseconds limit) {
  const auto slice =
      std::max<std::chrono::nanoseconds>(limit / slicesPerLimit, std::chrono::milliseconds(1));
  std::unique_lock lock(mu_);
  uint64_t seen = steps_;
  int64_t idle = 0;
  while (!finished_) {
    if (steps_ != seen) {
      seen = steps_;
      idle = 0;
    }
    if (idle >= slicesPerLimit) return false;
    bool news = changed_.wait_for(lock, slice, [&] { return finished_ || steps_ != seen; });
    if (!news) ++idle;
  }
  return true;
}

closeProgressScope::closeProgressScope(closeProgress& progress) : previous_(currentClose) {
  currentClose = &progress;
}

closeProgressScope::~closeProgressScope() {
  currentClose = previous_;
}

void noteCloseProgress() {
  if (currentClose) currentClose->advance();
}

}  // namespace tessaline
