// The worker's binding of the scoped transition guard: its start with the
// real policy router, the replacement router the guard starts on a new
// network, and every guard slot of the main loop.
#pragma once

#include <string>

#include "base/error.h"
#include "vpn/client/cmd/tessaline/common/worker_config.h"
#include "vpn/client/cmd/tessaline/guard/scoped_transition_reconcile_windows.h"
#include "vpn/client/cmd/tessaline/guard/scoped_transition_start_windows.h"
#include "vpn/client/cmd/tessaline/worker/worker_loop_ops_windows.h"

namespace tessaline {

// The start's slots as the worker fills them.
scopedTransitionStartOps workerScopedTransitionStartOps();
scopedTransitionReplacementBinding workerScopedTransitionReplacement();

// Binds the replacement router (once per process) and starts the guard.
base::Result<scopedTransitionGuardPtr> startScopedTransitionGuard(const std::string& runFolder,
                                                                  const workerConfig& first);

transitionGuardOps scopedTransitionGuardOps();

}  // namespace tessaline
