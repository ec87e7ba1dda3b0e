// The worker's three hooks into the guard: whether a configuration needs
// one, the teardown of a candidate that only runs while the guard still
// holds the machine, and the fixed order of the final closes.
#pragma once

#include <functional>

#include "base/error.h"
#include "vpn/client/cmd/tessaline/common/worker_config.h"
#include "vpn/client/cmd/tessaline/guard/scoped_transition_guard_windows.h"

namespace tessaline {

// A rule list that does not parse counts as present.
bool needsScopedTransitionGuard(const workerConfig& cfg);

// No teardown (no handle): none. A guard that no longer holds the machine
// refuses, and the candidate is left as it is.
base::Error tearDownCandidateWithTransitionGuard(const std::function<base::Error()>& tearDown,
                                                 const scopedTransitionGuardPtr& guard);

// The candidate first, then the guard whatever the first gave; both causes
// kept, in that order.
base::Error closeCandidateBeforeTransitionGuard(const std::function<base::Error()>& candidate,
                                                const std::function<base::Error()>& guardClose);

}  // namespace tessaline
