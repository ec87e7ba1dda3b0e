// Clocks that tests give the device, so that its timers run on test time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "platform/wg/device.h"

namespace wgtest {

// Steady time plus what the test added; rounds every 50 ms of steady time, as in production.
class OffsetClock final : public wg::DeviceClock {
 public:
  wg::Clock::time_point now() override {
    std::lock_guard lock(mu_);
    return wg::Clock::now() + offset_;
  }
  bool nextRound(std::stop_token stop) override {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, stop, std::chrono::milliseconds(50), [] { return false; });
    return !stop.stop_requested();
  }
  void advance(wg::Clock::duration d) {
    std::lock_guard lock(mu_);
    offset_ += d;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  wg::Clock::duration offset_{};
};

// Time stands still until advanced. One device's timer loop waits on it, and advance returns once
// that loop has run a round at the new time, so what the timers send is on its way by then.
class ManualClock final : public wg::DeviceClock {
 public:
  wg::Clock::time_point now() override {
    std::lock_guard lock(mu_);
    return t_;
  }
  bool nextRound(std::stop_token stop) override {
    std::unique_lock lock(mu_);
    done_ = released_;
    cv_.notify_all();
    if (!cv_.wait(lock, stop, [&] { return generation_ != released_; })) {
      gone_ = true;
      cv_.notify_all();
      return false;
    }
    released_ = generation_;
    return true;
  }
  void advance(wg::Clock::duration d) {
    std::unique_lock lock(mu_);
    t_ += d;
    uint64_t g = ++generation_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return gone_ || done_ >= g; });
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  wg::Clock::time_point t_ = wg::Clock::now();
  uint64_t generation_ = 0, released_ = 0, done_ = 0;
  bool gone_ = false;
};

}  // namespace wgtest
