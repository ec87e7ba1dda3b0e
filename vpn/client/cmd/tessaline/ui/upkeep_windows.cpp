#include "vpn/client/cmd/tessaline/ui/upkeep_windows.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <random>
#include <utility>

#include "base/context.h"
#include "vpn/client/cmd/tessaline/ui/status_windows.h"
#include "vpn/client/cmd/tessaline/ui/ui_sync_windows.h"

namespace tessaline {
namespace {

using std::chrono::nanoseconds;

// A deadline child of the stop signal: the process's deadline thread ends it
// when d has passed, closing stop ends it at once, and either way the one
// callback runs and lets go of the context.
void hostAfter(nanoseconds d, const stopSignal& stop, std::function<void()> fire) {
  if (!stop) return;
  auto timer = base::withTimeout(stop.done, d).first;
  auto registration = std::make_shared<std::shared_ptr<void>>();
  base::ContextPtr parent = stop.done;
  base::ContextPtr loop = uiLoopContext();
  // The registration holds the timer, and the callback the registration:
  // the pair lives until the callback has run.
  *registration = timer->onDone([registration, parent, loop, fire = std::move(fire)]() mutable {
    if (!parent->done()) uiSynchronizeWithin(loop, std::move(fire));
    registration->reset();
  });
}

int64_t drawFromProcessGenerator(int64_t n) {
  static std::mutex mu;
  static std::mt19937_64 generator{std::random_device{}()};
  std::lock_guard lock(mu);
  return std::uniform_int_distribution<int64_t>(0, n)(generator);
}

// Fires the minute refresh, then sets the next interval at once from the
// failures counted so far: a refresh still in flight counts for the one after.
void armRefreshTimer(clientUI& ui, const stopSignal& stop) {
  nanoseconds d = jitteredClientInterval(kRefreshInterval, ui.metadataRefreshFailures.load(),
                                         kUpkeepMaximumInterval);
  upkeepClockInForce().after(d, stop, [&ui, stop] {
    if (stop.closed() || ui.refreshStop.done != stop.done) return;
    if (!ui.active) refreshProviderIP(ui);
    refreshServerSessionAsync(ui);
    armRefreshTimer(ui, stop);
  });
}

}  // namespace

upkeepClock hostUpkeepClock() {
  return upkeepClock{[] { return std::chrono::steady_clock::now(); }, hostAfter};
}

upkeepClock& upkeepClockInForce() {
  static upkeepClock clock = hostUpkeepClock();
  return clock;
}

nanoseconds jitteredClientIntervalWith(nanoseconds base, int32_t failures, nanoseconds maximum,
                                       const std::function<int64_t(int64_t)>& draw) {
  nanoseconds d = base * (int64_t{1} << std::clamp<int32_t>(failures, 0, 4));
  d = std::min(d, maximum);
  int64_t j = d.count() / 7;
  if (j <= 0) return d;
  return d - nanoseconds(j) + nanoseconds(draw(2 * j));
}

nanoseconds jitteredClientInterval(nanoseconds base, int32_t failures, nanoseconds maximum) {
  return jitteredClientIntervalWith(base, failures, maximum, drawFromProcessGenerator);
}

void startAutoRefresh(clientUI& ui) {
  if (ui.refreshStop) return;
  ui.refreshStop = newStopSignal();
  stopSignal stop = ui.refreshStop;
  watchAccountSessionAsync(ui, stop);
  armRefreshTimer(ui, stop);
}

void stopAutoRefresh(clientUI& ui) {
  closeAndClear(ui.refreshStop);
}

}  // namespace tessaline
