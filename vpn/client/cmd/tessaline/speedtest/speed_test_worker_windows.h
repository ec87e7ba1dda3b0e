// A speed test inside the worker: the run the supervision loop keeps from
// the accepted request to the published result, and the measuring thread
// that hands its one result back over a one-slot channel.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/channel.h"
#include "base/context.h"
#include "vpn/client/cmd/tessaline/speedtest/speed_test_measure_windows.h"
#include "vpn/client/cmd/tessaline/speedtest/speed_test_records.h"
#include "vpn/client/cmd/tessaline/tunnel/tunnel_handle_windows.h"

namespace tessaline {

struct workerSpeedTestExecution {
  workerSpeedTestRequest request;
  clientSpeedTestMeasurement measurement;
};
using workerSpeedTestResults = std::shared_ptr<base::Channel<workerSpeedTestExecution>>;

// The measurement the thread runs; tests put a fake in its place.
using workerSpeedTestMeasure = std::function<clientSpeedTestMeasurement(
    const base::ContextPtr& ctx, const speedTestTunnelPath& path, const speedTestPlan& plan)>;

struct workerSpeedTestRun {
  std::string testID;
  tunnelHandlePtr handle;
  tunnelDiagnosticTelemetry before;
  std::chrono::steady_clock::time_point startedAt;
  std::chrono::nanoseconds cpuBefore{0};
  bool cpuKnown = false;
  std::string path;
  // Ends the measurement early (its tunnel went); the thread still reports.
  std::function<void()> cancel;
  std::jthread thread;

  workerSpeedTestRun() = default;
  ~workerSpeedTestRun();
  workerSpeedTestRun(const workerSpeedTestRun&) = delete;
  workerSpeedTestRun& operator=(const workerSpeedTestRun&) = delete;
};
using workerSpeedTestRunPtr = std::shared_ptr<workerSpeedTestRun>;

inline constexpr std::chrono::seconds kWorkerSpeedTestLimit{85};

// "userspace_netstack", "direct_transport", "native_wintun" or "unavailable".
std::string transportDiagnosticPath(const tunnelHandlePtr& h);

workerSpeedTestRunPtr startWorkerSpeedTest(const tunnelHandlePtr& handle,
                                           const workerSpeedTestResults& results,
                                           const workerSpeedTestRequest& request,
                                           workerSpeedTestMeasure measure = nullptr);

// The execution's measurement with the worker's CPU share and the tunnel's
// counter growth; a run whose tunnel is no longer current ends in error.
clientSpeedTestMeasurement finishWorkerSpeedTest(const workerSpeedTestRunPtr& run,
                                                 const tunnelHandlePtr& current,
                                                 const workerSpeedTestExecution& execution);

}  // namespace tessaline
