// A ticker the test drives in place of a timer: each tick() lets one waiting
// round through, and a done stop context ends the wait at once.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "base/context.h"

namespace tessaline::testing {

struct manualTicker {
  std::mutex mu;
  std::condition_variable cv;
  int pending = 0;

  void tick() {
    std::lock_guard lock(mu);
    ++pending;
    cv.notify_all();
  }
  // Blocks until the next tick (true) or until stop is done (false).
  static std::function<bool(const base::ContextPtr&)> waiter(std::shared_ptr<manualTicker> t) {
    return [t](const base::ContextPtr& stop) {
      auto wake = stop->onDone([t] {
        std::lock_guard lock(t->mu);
        t->cv.notify_all();
      });
      std::unique_lock lock(t->mu);
      t->cv.wait(lock, [&] { return t->pending > 0 || stop->done(); });
      if (stop->done()) return false;
      --t->pending;
      return true;
    };
  }
};

}  // namespace tessaline::testing
