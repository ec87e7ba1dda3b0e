// One tick of the worker's loop after the first "up": stop request, speed
// test, the guard's physical network, counters and health, and rotation
// with its back-off.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/channel.h"
#include "base/error.h"
#include "vpn/client/cmd/tessaline/worker/worker_loop_state_windows.h"

namespace tessaline {

// 5 s doubling per consecutive failure, at most 60 s.
std::chrono::nanoseconds reconnectBackoff(int64_t failures);
// The first position whose canonical index follows logical; 0 for none.
size_t nextPinnedCandidateAfterLogical(const std::vector<workerConfig>& pinned, int64_t logical);
size_t nextReconnectIndex(size_t active, size_t length);
std::shared_ptr<base::Channel<nativeLeakMonitorEvent>> tunnelNativeLeakEvents(
    const tunnelHandlePtr& h);

struct tickOutcome {
  bool loopEnds = false;
  base::Error stopCause;
};

// woke: the monitor event that ended the wait, if one did.
tickOutcome runSupervisionTick(workerLoopState& s,
                               const std::optional<nativeLeakMonitorEvent>& woke);

}  // namespace tessaline
