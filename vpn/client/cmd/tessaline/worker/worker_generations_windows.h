// Earlier worker generations, and a worker of the older single-worker
// layout: asked to stop, given a short grace, judged from their status files,
// and either cleaned away or repaired (by the next worker's start-up clean-up
// or by the elevated recovery) before anything new starts.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "base/error.h"
#include "platform/win/windows_base.h"
#include "vpn/client/cmd/tessaline/worker/worker_wait_clock_windows.h"

namespace tessaline {

struct previousTunnelWorker {
  // Empty when no run marker was found.
  std::string markerPath;
  std::string statusPath;
  std::string statsPath;
};

// The repair handed to the next worker, whose files go once it is "up".
struct deferredPreviousTunnelRecovery {
  std::string dir;
  std::map<std::string, previousTunnelWorker> workers;
  bool legacyIPC = false;
};

// Runs the repair now with the time left.
using previousWorkerRecoveryLauncher = std::function<base::Error(std::chrono::nanoseconds left)>;

// Without a launcher (empty) a needed repair is handed on; with one it is
// done now and nothing is handed on.
base::Result<std::optional<deferredPreviousTunnelRecovery>> coordinatePreviousTunnelWorkers(
    const std::string& runFolder, std::chrono::nanoseconds limit,
    const previousWorkerRecoveryLauncher& launcher, const workerWaitClock& clock = hostWaitClock());

void completeAfterWorkerUp(const std::optional<deferredPreviousTunnelRecovery>& deferred);

// The coordination with the elevated recovery of this folder as launcher.
base::Error stopPreviousTunnelWorkersOwned(const std::string& runFolder,
                                           std::chrono::nanoseconds limit, win::HWND owner,
                                           const workerWaitClock& clock = hostWaitClock());
// The process-wide form the update installation goes through.
using previousTunnelWorkersStopper = std::function<base::Error(
    const std::string& runFolder, std::chrono::nanoseconds limit, win::HWND owner)>;
previousTunnelWorkersStopper previousTunnelWorkersStop();
previousTunnelWorkersStopper replacePreviousTunnelWorkersStop(previousTunnelWorkersStopper next);

// True when a stopped legacy worker needs the repair; errors wrap
// errLegacyWorkerMigrationPending while the migration is under way.
base::Result<bool> prepareLegacyWorkerMigration(const std::string& runFolder,
                                                const workerWaitClock& clock = hostWaitClock());
void cleanupLegacyWorkerFiles(const std::string& runFolder);
void cleanupPreviousTunnelWorkerFiles(const std::string& markerPath, const std::string& statusPath,
                                      const std::string& statsPath);

}  // namespace tessaline
