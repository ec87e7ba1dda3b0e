// The client's start of one elevated tunnel worker, and the handle it keeps
// of that worker for as long as the connection lives.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/win/unique_handle.h"
#include "platform/win/windows_base.h"
#include "vpn/client/cmd/tessaline/common/server_config.h"
#include "vpn/client/cmd/tessaline/speedtest/speed_test_records.h"
#include "vpn/client/cmd/tessaline/worker/run_folder_windows.h"
#include "vpn/client/cmd/tessaline/worker/worker_stop_windows.h"

namespace tessaline {

struct tunnelCandidate {
  serverConfig cfg;
  std::string transport;
};

// The client-side handle of one started worker: what stopping it needs, and
// the connection it carries.
struct tunnel : tunnelWorker {
  std::string speedTestToken;
  mutable std::shared_mutex activeMu;
  std::mutex speedTestMu;
  bool speedTestRunning = false;
  serverConfig activeConfig;
  std::string activeTransport;
  std::vector<tunnelCandidate> candidates;

  // Polls the status until "up"; the mend: a worker process that ended first
  // fails at once, naming its last status.
  base::Error waitUpCancelable(std::chrono::milliseconds limit, const base::ContextPtr& cancel);
  // Always an error wrapping cause; with errorStatus set, a worker whose
  // status is "error:" is only awaited to end.
  base::Error abortStartedWorker(const base::Error& cause, std::chrono::milliseconds limit,
                                 bool errorStatus);
  void closeWorkerProcessHandle();
  void resolveActiveConfig(std::string_view transport,
                           const std::vector<serverConfig>& fallbackServers, std::string_view mode,
                           const serverConfig& server);
  bool syncActiveConnectionLabel(std::string_view label);
  std::pair<serverConfig, std::string> ActiveConnection();
  std::string Status() const;
  // One speed test through this worker, blocking the caller up to timeout
  // (90 s when out of range); one at a time per handle.
  base::Result<clientSpeedTestMeasurement> RunSpeedTest(const std::string& testID,
                                                        const std::string& nodeDataURL,
                                                        const std::string& certificateSHA256,
                                                        const std::string& accessToken,
                                                        int64_t configuredMTU,
                                                        std::chrono::nanoseconds timeout);
  // The worker's counters: received, sent, and whether a received count was read.
  workerStats Stats() const;
  // The exit address the worker measured, and whether there is one.
  std::pair<std::string, bool> VPNExternalIP() const;
};

// The operations a launch reaches through slots: the stopping code shares
// and replaces them, tests put fakes in them. Process-wide; set before use.
struct workerLaunchOps {
  // Asks earlier generations to stop; the returned step (may be empty) runs
  // once the new worker is up and removes what they left.
  std::function<base::Result<std::function<void()>>(const std::string& runFolder,
                                                    std::chrono::milliseconds limit)>
      coordinatePreviousTunnelWorkers;
  std::function<base::Result<win::uniqueHandle>(std::string_view executable,
                                                std::string_view parameters, win::HWND owner)>
      shellExecuteElevated;
  // Waits for the worker process to end and closes its handle.
  std::function<base::Error(tunnel& t, std::chrono::milliseconds limit)> waitForWorkerProcessExit;
};
workerLaunchOps& workerLaunchOperations();
workerLaunchOps defaultWorkerLaunchOps();

inline constexpr std::chrono::milliseconds workerAbortLimit{20000};
// The larger of 90 s and 68 s plus 10 s per slot of the first sweep (four
// per initial candidate, at least one candidate, at most 32 slots).
std::chrono::milliseconds workerUpLimit(int64_t initialCandidates);

// 48 lower-case hex digits of 24 random bytes.
base::Result<std::string> newSpeedTestToken();

// A null cancel never fires. Returns a handle whose worker reported "up";
// after any failure past the process start the worker has been made to stop.
base::Result<std::shared_ptr<tunnel>> startTunnelCancelable(
    std::string_view transport, const std::vector<serverConfig>& fallbackServers,
    std::string_view mode, bool automaticServerMode, win::HWND owner, const serverConfig& server,
    const base::ContextPtr& cancel);

}  // namespace tessaline
