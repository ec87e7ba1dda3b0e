// The stronger second stop after a failed one: the stop request again, the
// evidence of the worker's status file judged, and unless the worker has
// confirmed "down" meanwhile, the elevated recovery with the time left.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/win/windows_base.h"
#include "vpn/client/cmd/tessaline/worker/recovery_launch_windows.h"
#include "vpn/client/cmd/tessaline/worker/worker_stop_windows.h"

namespace tessaline {

// The user's reason for the recovery, from the status read (text trimmed).
base::Error retryStopEvidenceError(std::string_view status, const base::Error& readError);
// The same evidence as one word for the log.
std::string retryStopEvidenceState(std::string_view status, const base::Error& readError);

// t may be null (then there is nothing to stop again). The evidence line is
// the first line of every failure after the status read.
base::Error retryStopWithRecoveryOwned(
    tunnelWorker* t, std::chrono::nanoseconds budget, win::HWND owner,
    const workerWaitClock& clock = hostWaitClock(),
    const tunnelRecoveryLauncher& launch = tunnelRecoveryLaunch());

}  // namespace tessaline
