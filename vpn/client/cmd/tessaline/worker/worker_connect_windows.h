// The worker's connection phase: from the received configuration, after
// the start-up clean-up, to its last status: pinning, the guard, the initial
// connection, the supervision loop and the exit teardown.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/exit_steps.h"
#include "vpn/client/cmd/tessaline/common/worker_config.h"
#include "vpn/client/cmd/tessaline/worker/worker_loop_state_windows.h"

namespace tessaline {

struct workerConnectionPaths {
  std::string runFolder;
  std::string runMarker;
  std::string stats;
};

// A fault in the exit teardown itself, handed to the worker's fault handler.
using recordWorkerFault = std::function<void(const std::string& fault)>;

// Arranges the exit teardown in exits (it runs when they run) and connects.
// A fault escapes to the caller; when it struck while a handle or the guard
// was held, or inside the exit teardown, the mutex is kept to the end.
void runConnectionPhase(workerLoopOps ops, workerPublishers out, const workerConnectionPaths& paths,
                        const workerConfig& received, base::ExitSteps& exits,
                        recordWorkerFault recordFault);

}  // namespace tessaline
