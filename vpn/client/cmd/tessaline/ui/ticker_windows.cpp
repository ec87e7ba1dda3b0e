/*
 * Runs a callback periodically on a detached thread, with the waiting left to a tick source. The
 * real source sleeps on the stop context itself, so closing it cuts the wait short.
 */
#include "vpn/client/cmd/tessaline/ui/ticker_windows.h"

#include <thread>

namespace tessaline {
namespace {

class realTickSource : public tickSource {
 public:
  bool next(const base::ContextPtr& stop, std::chrono::milliseconds period) override {
    // waitFor reports true when stop closed, which is the opposite of a tick.
    return !stop->waitFor(period);
  }
};

}  // namespace

std::shared_ptr<tickSource> realTicks() {
  static auto source = std::make_shared<realTickSource>();
  return source;
}

void startTicker(base::ContextPtr stop, std::chrono::milliseconds period,
                 std::shared_ptr<tickSource> source, std::function<void()> onTick) {
  // Detached: it holds only what it was given and ends when stop closes.
  std::thread([stop = std::move(stop), period, source = std::move(source),
               onTick = std::move(onTick)] {
    while (source->next(stop, period)) {
      // Stop may close just as a period ends; this check drops that last tick.
      if (stop->done()) break;
      onTick();
    }
  }).detach();
}

}  // namespace tessaline
