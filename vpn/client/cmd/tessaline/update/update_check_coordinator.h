// The one place that decides which update check is current: it admits one
// check at a time, hands it a lease, lets it change the updates folder only
// under its lock while the lease holds, and tells whether a finished check's
// result may still be shown. Safe for concurrent use.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>

#include "base/context.h"
#include "base/error.h"

namespace tessaline {

struct updateCheckLease {
  uint64_t generation = 0;
  base::ContextPtr ctx;  // ends when the check completes, or on start or stop
};

class updateCheckCoordinator {
 public:
  void start();
  // Admits a check unless busy, stopped or one is running.
  std::pair<updateCheckLease, bool> begin(bool busy);
  // Runs fn under the lock while the lease is current; otherwise the
  // cancellation error. fn must not call this coordinator.
  base::Error mutate(const updateCheckLease& lease, const std::function<base::Error()>& fn);
  bool complete(const updateCheckLease& lease);
  bool canApply(const updateCheckLease& lease);
  void stop();

 private:
  void cancelRunning();

  std::mutex mu;
  uint64_t generation = 0;
  bool running = false;
  bool stopped = false;
  std::function<void()> cancel;
};

}  // namespace tessaline
