// A clock for the upkeep's timers that only the test moves on: minutes pass
// in no time, and every timer fires on the calling (UI) thread in the order
// its time comes, exactly at that time.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "vpn/client/cmd/tessaline/ui/upkeep_windows.h"

namespace tessaline::testing {

class manualUpkeepClock {
 public:
  using timePoint = std::chrono::steady_clock::time_point;

  // Puts the clock in force until destroyed.
  manualUpkeepClock() : saved_(upkeepClockInForce()) {
    upkeepClockInForce() = upkeepClock{
        [this] { return now(); },
        [this](std::chrono::nanoseconds d, const stopSignal& stop, std::function<void()> fire) {
          std::lock_guard lock(mu_);
          timers_.push_back({now_ + d, seq_++, stop, std::move(fire)});
        }};
  }
  ~manualUpkeepClock() { upkeepClockInForce() = saved_; }
  manualUpkeepClock(const manualUpkeepClock&) = delete;
  manualUpkeepClock& operator=(const manualUpkeepClock&) = delete;

  timePoint now() const {
    std::lock_guard lock(mu_);
    return now_;
  }
  std::chrono::nanoseconds elapsed() const { return now() - timePoint{}; }

  // The next timer whose stop is still open, if any.
  std::optional<timePoint> nextDue() const {
    std::lock_guard lock(mu_);
    std::optional<timePoint> due;
    for (const timer& t : timers_) {
      if (!t.stop.closed() && (!due || t.due < *due)) due = t.due;
    }
    return due;
  }
  size_t armed() const {
    std::lock_guard lock(mu_);
    return std::count_if(timers_.begin(), timers_.end(),
                         [](const timer& t) { return !t.stop.closed(); });
  }

  // Fires every timer due up to now + d, then stands at now + d. Returns how
  // many fired.
  int advance(std::chrono::nanoseconds d) {
    timePoint target = now() + d;
    int fired = 0;
    while (auto t = takeDue(target)) {
      if (!t->stop.closed()) {
        t->fire();
        fired++;
      }
    }
    std::lock_guard lock(mu_);
    now_ = std::max(now_, target);
    return fired;
  }

 private:
  struct timer {
    timePoint due;
    uint64_t seq;
    stopSignal stop;
    std::function<void()> fire;
  };

  std::optional<timer> takeDue(timePoint target) {
    std::lock_guard lock(mu_);
    auto it = std::min_element(timers_.begin(), timers_.end(), [](const timer& a, const timer& b) {
      return a.due != b.due ? a.due < b.due : a.seq < b.seq;
    });
    if (it == timers_.end() || it->due > target) return std::nullopt;
    timer t = std::move(*it);
    timers_.erase(it);
    now_ = std::max(now_, t.due);
    return t;
  }

  upkeepClock saved_;
  mutable std::mutex mu_;
  timePoint now_{};
  uint64_t seq_ = 0;
  std::vector<timer> timers_;
};

}  // namespace tessaline::testing
