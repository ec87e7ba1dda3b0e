// The periodic timers of the client: a background task that waits one period
// at a time until its stop signal closes. How it waits is replaceable, so a
// test drives the timer tick by tick instead of waiting for real time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "base/context.h"

namespace tessaline {

class tickSource {
 public:
  virtual ~tickSource() = default;
  // Waits one period; false once stop is done (then at once).
  virtual bool next(const base::ContextPtr& stop, std::chrono::milliseconds period) = 0;
};

// Real time.
std::shared_ptr<tickSource> realTicks();

// Runs onTick on a thread of its own after every period until stop is done;
// the thread ends by itself then. onTick must not block (it posts to the UI
// thread).
void startTicker(base::ContextPtr stop, std::chrono::milliseconds period,
                 std::shared_ptr<tickSource> source, std::function<void()> onTick);

}  // namespace tessaline
