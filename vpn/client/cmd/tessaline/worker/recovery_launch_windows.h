// The client's start of the elevated recovery mode: the budget split into
// its two limits, the UAC start of this executable in that role, and the
// waits for its status and its end.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/error.h"
#include "platform/win/unique_handle.h"
#include "platform/win/windows_base.h"
#include "vpn/client/cmd/tessaline/worker/worker_wait_clock_windows.h"

namespace tessaline {

struct tunnelRecoveryLimits {
  std::chrono::milliseconds lock;
  std::chrono::milliseconds cleanup;
};

// The budget less a start-up reserve, a quarter (at most 4 s) for the
// clean-up and the rest for the mutex wait; refused below 4 ms.
base::Result<tunnelRecoveryLimits> splitTunnelRecoveryBudget(std::chrono::nanoseconds budget);

// How the launch finds and starts this executable elevated.
struct elevatedLaunchOps {
  std::function<base::Result<std::string>()> executablePath;
  // The UAC start; the process handle, or the judged error of the prompt.
  std::function<base::Result<win::uniqueHandle>(const std::string& file,
                                                const std::string& parameters, win::HWND owner)>
      shellExecuteElevatedOwned;
};
// GetModuleFileNameW and the host's "runas".
const elevatedLaunchOps& hostElevatedLaunchOps();

// Starts the recovery for runFolder with the budget and waits for its "down"
// and its end; its status file is deleted only after both.
base::Error launchElevatedTunnelRecoveryOwned(
    const std::string& runFolder, std::chrono::nanoseconds budget, win::HWND owner,
    const elevatedLaunchOps& ops = hostElevatedLaunchOps(),
    const workerWaitClock& clock = hostWaitClock());

// The process-wide recovery launch the stronger stop and the stop of earlier
// generations go through; launchElevatedTunnelRecoveryOwned by default.
using tunnelRecoveryLauncher = std::function<base::Error(
    const std::string& runFolder, std::chrono::nanoseconds budget, win::HWND owner)>;
tunnelRecoveryLauncher tunnelRecoveryLaunch();
// Puts next in place (an empty one restores the default); the previous one.
tunnelRecoveryLauncher replaceTunnelRecoveryLaunch(tunnelRecoveryLauncher next);

}  // namespace tessaline
