// Stopping a started worker: the stop request (the run marker's deletion),
// the wait for its "down" and for its process, and the stronger second
// attempt that repairs through the elevated recovery mode.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/win/unique_handle.h"
#include "platform/win/windows_base.h"
#include "vpn/client/cmd/tessaline/worker/worker_wait_clock_windows.h"

namespace tessaline {

// What the client keeps of one started worker for stopping it: its files and
// its process (none once the exit wait has closed it).
struct tunnelWorker {
  std::string runMarkerPath;
  std::string statusPath;
  std::string statsPath;
  std::string speedRequestPath;
  std::string speedResultPath;
  win::uniqueHandle workerProcess;
};

inline constexpr std::chrono::seconds tunnelStopLimit{20};
inline constexpr std::chrono::milliseconds workerStatusPollInterval{100};

// "down" is success, "down-error:" its error; otherwise polls until limit.
base::Error waitForWorkerShutdown(std::string_view statusPath, std::chrono::nanoseconds limit,
                                  const workerWaitClock& clock = hostWaitClock());
// Waits for the worker's process; once it has ended its handle is closed.
base::Error waitForWorkerProcessExit(tunnelWorker& t, std::chrono::nanoseconds limit,
                                     const workerWaitClock& clock = hostWaitClock());

// Only a confirmed "down" followed by the end of the process succeeds; then
// the status, statistics and speed-test files go. Otherwise they stay.
base::Error stopWithTimeout(tunnelWorker& t, std::chrono::nanoseconds limit,
                            const workerWaitClock& clock = hostWaitClock());
base::Error Stop(tunnelWorker& t, const workerWaitClock& clock = hostWaitClock());

// The four evidence files of a worker: status, statistics, speed-test files.
std::vector<std::string> tunnelEvidencePaths(const tunnelWorker& t);
// Deletes each non-blank path; failures other than a missing file are joined
// as "<base name>: <error>", and every path is tried.
base::Error removeConfirmedTunnelEvidence(const std::vector<std::string>& paths);

}  // namespace tessaline
