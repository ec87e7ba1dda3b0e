// The candidate sweep: from a list of pinned candidates to one tunnel that
// proved itself ready, at most one candidate's network changes at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "vpn/client/cmd/tessaline/common/worker_config.h"
#include "vpn/client/cmd/tessaline/worker/worker_loop_ops_windows.h"

namespace tessaline {

struct sweepOutcome {
  tunnelHandlePtr handle;
  size_t index = 0;  // the winner's position; the start index on failure
  bool success = false;
  base::Error err;  // none on success, and on failure over an empty list
};

// "<process id>-<n>", n counting the attempts of this process from 1.
std::string nextWorkerAttemptID();

// heldCandidate, when given, names the candidate the sweep holds while it
// tests it, so that an exit cut short by a fault can still tear it down.
sweepOutcome reconnectWithTransitionGuard(const workerLoopOps& ops,
                                          const std::vector<workerConfig>& candidates,
                                          const std::string& runFolder, size_t start,
                                          std::string_view runMarkerPath,
                                          const transitionGuardPtr& guard,
                                          tunnelHandlePtr* heldCandidate = nullptr);

}  // namespace tessaline
