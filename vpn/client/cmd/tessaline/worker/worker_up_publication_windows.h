// What follows a won sweep, after the first connection and after every
// reconnect: the exit address, the correction of the active candidate, and
// the one "up: " publication.
#pragma once

#include <functional>
#include <string_view>

#include "vpn/client/cmd/tessaline/worker/worker_loop_state_windows.h"

namespace tessaline {

// The pinned candidate the loop treats as active; an empty record when the
// list is empty.
const workerConfig& activePinnedCandidate(const workerLoopState& s);

// Takes the sweep's winner as the active handle and finds its exit address;
// an address that belongs to another candidate makes that one active.
void adoptWinner(workerLoopState& s, const tunnelHandlePtr& h, size_t index);

// The log line (verifiedLine "connection=%s vpn_exit_ip=%s"), the counters
// reset to zero with the exit address, and "up: " with the label.
std::function<void()> upPublication(workerLoopState& s, std::string_view verifiedLine);

}  // namespace tessaline
