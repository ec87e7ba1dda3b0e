// The bounded, ordered network clean-up that the recovery mode runs and that
// a worker runs right after taking the mutex: stale managed adapters first,
// then the leak-state file of the run folder.
#pragma once

#include <functional>
#include <utility>

#include "base/context.h"
#include "base/error.h"

namespace tessaline {

using cleanupOperation = std::function<base::Error(const base::ContextPtr&)>;

// (error, completed): the clean-up's own result, or the context's error when
// the context ended first; an unfinished clean-up goes on on its thread.
std::pair<base::Error, bool> boundedTunnelRecoveryCleanup(const base::ContextPtr& ctx,
                                                          cleanupOperation cleanup);

// The sweep with the context; the leak-state recovery (which takes none) only
// after a successful sweep and while the context still runs.
base::Error orderedTunnelRecoveryCleanup(const base::ContextPtr& ctx, const cleanupOperation& sweep,
                                         const std::function<base::Error()>& recoverLeakState);

}  // namespace tessaline
