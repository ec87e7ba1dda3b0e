/*
 * Lets one update check run at a time and decides whether its results still count. Each begin
 * hands out a lease with a new generation; start and stop move the generation on, so older leases
 * stop matching. All state is guarded by one mutex.
 */
#include "vpn/client/cmd/tessaline/update/update_check_coordinator.h"

namespace tessaline {

void updateCheckCoordinator::cancelRunning() {
  if (cancel) std::exchange(cancel, nullptr)();
}

void updateCheckCoordinator::start() {
  std::lock_guard lock(mu);
  cancelRunning();
  ++generation;
  running = false;
  stopped = false;
}

std::pair<updateCheckLease, bool> updateCheckCoordinator::begin(bool busy) {
  std::lock_guard lock(mu);
  if (busy || stopped || running) return {updateCheckLease{}, false};
  auto [ctx, cancelCtx] = base::withCancel(base::background());
  ++generation;
  running = true;
  cancel = cancelCtx;
  return {updateCheckLease{generation, ctx}, true};
}

base::Error updateCheckCoordinator::mutate(const updateCheckLease& lease,
                                           const std::function<base::Error()>& fn) {
  std::lock_guard lock(mu);
  if (stopped || !running || lease.generation != generation || !lease.ctx || lease.ctx->done()) {
    return base::errCanceled();
  }
  // Runs with the mutex held, so stop cannot return in the middle of a change.
  return fn();
}

bool updateCheckCoordinator::complete(const updateCheckLease& lease) {
  std::lock_guard lock(mu);
  if (stopped || !running || lease.generation != generation) return false;
  running = false;
  cancelRunning();
  return true;
}

bool updateCheckCoordinator::canApply(const updateCheckLease& lease) {
  std::lock_guard lock(mu);
  // Does not ask for running, because complete has already cleared it when a result is applied.
  return !stopped && lease.generation == generation;
}

void updateCheckCoordinator::stop() {
  std::lock_guard lock(mu);
  ++generation;
  running = false;
  stopped = true;
  cancelRunning();
}

}  // namespace tessaline
