/*
 * Supplies the two closures through which the worker loop runs speed tests. The serve slot reads a
 * request file and starts a measurement, and the collect slot later picks up the finished
 * execution, logs it and writes the result file. Both share one result channel, so serve hands it
 * to the measurement and collect polls it.
 */
#include "vpn/client/cmd/tessaline/worker/worker_speed_test_windows.h"

#include "base/format.h"
#include "vpn/client/cmd/tessaline/diag/diagnostic_windows.h"
#include "vpn/client/cmd/tessaline/speedtest/speed_test_handoff_windows.h"

namespace tessaline {
namespace {

std::chrono::milliseconds asDuration(int64_t ms) {
  return std::chrono::milliseconds(ms);
}

void logFinished(const workerSpeedTestRunPtr& run, const clientSpeedTestMeasurement& m) {
  diagnosticLogf(
      "speed test finished; test_id=%s connection=%s path=%s download_bytes=%d "
      "download_duration=%s download_mbps=%.3f upload_bytes=%d upload_duration=%s "
      "upload_mbps=%.3f worker_cpu_percent=%.1f tunnel_rx_delta=%d tunnel_tx_delta=%d error=%v",
      run->testID, run->handle ? run->handle->connectionLabel : std::string(), m.TransportPath,
      m.DownloadBytes, asDuration(m.DownloadDurationMS), m.DownloadMbps, m.UploadBytes,
      asDuration(m.UploadDurationMS), m.UploadMbps, m.WorkerCPUPercent, m.TunnelRXDelta,
      m.TunnelTXDelta, m.Error.empty() ? base::Error() : base::newError(m.Error));
}

}  // namespace

workerSpeedTestOps workerSpeedTestSlots(const workerSpeedTestFiles& files,
                                        workerSpeedTestMeasure measure) {
  // Each closure holds its own shared reference, so the channel outlives this function; it has
  // room for one execution.
  auto results = std::make_shared<base::Channel<workerSpeedTestExecution>>(1);
  workerSpeedTestOps ops;
  ops.collect = [files, results](const workerSpeedTestRunPtr& run,
                                 const tunnelHandlePtr& active) -> bool {
    // The tunnel it measured is gone: the measurement has nothing left to
    // measure and ends now instead of at its own limit.
    if (run->handle != active && run->cancel) run->cancel();
    // Does not block: false tells the loop that the measurement is still running and must be
    // polled again.
    auto execution = results->tryRecv();
    if (!execution) return false;
    clientSpeedTestMeasurement m = finishWorkerSpeedTest(run, active, *execution);
    // The client reads the log once the result shows: the line goes first.
    logFinished(run, m);
    // A failed write is only logged, and the run still counts as collected, so it is not retried.
    if (base::Error err = writeWorkerSpeedTestResult(
            files.result, workerSpeedTestResult{execution->request.TestID, m})) {
      diagnosticLogf("speed test result publication failed; test_id=%s error=%v",
                     execution->request.TestID, err);
    }
    return true;
  };
  ops.serve = [files, results, measure](const tunnelHandlePtr& active,
                                        std::string_view token) -> workerSpeedTestRunPtr {
    auto read = readWorkerSpeedTestRequest(files.request, std::string(token));
    if (!read.ok()) {
      diagnosticLogf("speed test request rejected; error=%v", read.error());
      return nullptr;
    }
    // No request is the ordinary case and stays silent, while an unreadable one is logged above;
    // both return null and start nothing.
    if (!read->found) return nullptr;
    return startWorkerSpeedTest(active, results, read->request, measure);
  };
  return ops;
}

}  // namespace tessaline
