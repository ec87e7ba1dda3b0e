/*
 * Runs one speed test on a thread of its own and completes the result afterwards. Starting takes
 * baselines of CPU time, tunnel counters and clock before the thread is launched; the thread
 * measures and offers a single execution to the results channel. Finishing takes that execution
 * and adds the growth since the baselines. The run object carries the baselines between the two
 * steps and keeps the tunnel handle, by which finishing tells whether the same tunnel is still in
 * use.
 */
#include "vpn/client/cmd/tessaline/speedtest/speed_test_worker_windows.h"

#include <algorithm>

#include "platform/win/sysinfoapi.h"
#include "vpn/client/cmd/tessaline/diag/diagnostic_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/socks_diagnostics_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/tunnel_telemetry_windows.h"

namespace tessaline {
namespace {

using steady = std::chrono::steady_clock;

int64_t logicalProcessors() {
  win::SYSTEM_INFO info{};
  win::GetSystemInfo(&info);
  return info.dwNumberOfProcessors;
}

double cpuShare(std::chrono::nanoseconds used, std::chrono::nanoseconds wall, int64_t n) {
  // A share of 100 means all processors were busy: 2 s of CPU time over 10 s on 4 processors is 5
  // percent. Zero or negative inputs give 0 and avoid a division by zero.
  if (used.count() <= 0 || wall.count() <= 0 || n <= 0) return 0;
  double share = static_cast<double>(used.count()) / static_cast<double>(wall.count()) * 100 /
                 static_cast<double>(n);
  return std::min(share, 100.0);
}

}  // namespace

workerSpeedTestRun::~workerSpeedTestRun() {
  // The thread member is destroyed right after this body, and a jthread joins on destruction. The
  // thread's function takes no stop token, so without this call the join could last until the
  // measurement ended by itself.
  if (cancel) cancel();
}

std::string transportDiagnosticPath(const tunnelHandlePtr& h) {
  if (!h) return "unavailable";
  // The first match wins, so the order matters when a handle holds several of these. A proxy of
  // another kind doesn't count and falls through to the later tests.
  if (h->router.appProxy && dynamic_cast<awgSocksDiagnosticSource*>(h->router.appProxy.get())) {
    return "userspace_netstack";
  }
  if (h->direct.tunnel) return "direct_transport";
  if (h->native.dev) return "native_wintun";
  return "unavailable";
}

workerSpeedTestRunPtr startWorkerSpeedTest(const tunnelHandlePtr& handle,
                                           const workerSpeedTestResults& results,
                                           const workerSpeedTestRequest& request,
                                           workerSpeedTestMeasure measure) {
  auto run = std::make_shared<workerSpeedTestRun>();
  // The baselines are read before the thread exists, so that all of its work falls into the later
  // differences.
  processCPUReading cpu = currentProcessCPUTime();
  run->cpuBefore = cpu.time;
  run->cpuKnown = cpu.ok;
  if (handle) run->before = diagnosticTelemetry(*handle);
  run->startedAt = steady::now();
  run->testID = request.TestID;
  run->handle = handle;
  run->path = transportDiagnosticPath(handle);
  speedTestPlan plan = speedTestPlanInForce(request);
  diagnosticLogf(
      "speed test started; test_id=%s connection=%s path=%s configured_mtu=%d "
      "target=selected_node download_limit_bytes=%d upload_limit_bytes=%d",
      request.TestID, handle ? handle->connectionLabel : std::string(), run->path,
      request.ConfiguredMTU, plan.downloadLimitBytes, plan.uploadLimitBytes);
  if (!measure) measure = runWorkerSpeedTestHTTP;
  speedTestTunnelPath path;
  if (handle) {
    path.proxyPort = handle->router.healthProxyPort;
    path.tunnelLUID = handle->luid;
  }
  // Named, not bound: the thread captures them.
  auto limited = base::withTimeout(base::background(), kWorkerSpeedTestLimit);
  base::ContextPtr ctx = limited.first;
  auto cancel = limited.second;
  run->cancel = cancel;
  // Everything is captured by value and the run itself is not: if the thread held the last
  // reference to the run, destroying it there would make the thread join itself.
  run->thread = std::jthread(
      [ctx, cancel, results, request, plan, path, word = run->path, measure = std::move(measure)] {
        clientSpeedTestMeasurement m = measure(ctx, path, plan);
        // Only the loop cancels, once the tunnel measured is gone: what the
        // cut made of the phase says nothing, the change of tunnel does.
        if (base::is(ctx->err(), base::errCanceled())) m.Error.clear();
        m.ConfiguredMTU = request.ConfiguredMTU;
        m.TransportPath = word;
        // An attempt that doesn't wait for room keeps the thread from hanging, and with it the
        // join in the run's destructor.
        results->trySend(workerSpeedTestExecution{request, std::move(m)});
        // This releases the timeout. It has to come after the test of ctx->err(), or every
        // finished measurement would look cancelled and lose its error.
        cancel();
      });
  return run;
}

clientSpeedTestMeasurement finishWorkerSpeedTest(const workerSpeedTestRunPtr& run,
                                                 const tunnelHandlePtr& current,
                                                 const workerSpeedTestExecution& execution) {
  clientSpeedTestMeasurement m = execution.measurement;
  if (run && run->cpuKnown) {
    processCPUReading now = currentProcessCPUTime();
    // Without two good, non-decreasing readings the CPU field keeps what the measurement brought.
    if (now.ok && now.time >= run->cpuBefore) {
      m.WorkerCPUPercent =
          cpuShare(now.time - run->cpuBefore, steady::now() - run->startedAt, logicalProcessors());
    }
  }
  // The pointers are compared, so a rebuilt tunnel counts as another one even with the same
  // settings. A run started without a handle also takes the error branch.
  if (run && run->handle && run->handle == current) {
    tunnelDiagnosticTelemetry after = diagnosticTelemetry(*run->handle);
    const tunnelDiagnosticTelemetry& before = run->before;
    // Counters that are invalid or went backwards leave the growth fields as they were; that is
    // not treated as an error.
    if (before.valid && after.valid && after.receivedBytes >= before.receivedBytes &&
        after.sentBytes >= before.sentBytes) {
      m.TunnelRXDelta = after.receivedBytes - before.receivedBytes;
      m.TunnelTXDelta = after.sentBytes - before.sentBytes;
    }
  } else if (m.Error.empty()) {
    // An earlier error is kept as the more precise cause. A cancelled measurement arrives with its
    // error cleared, so it gets this text.
    m.Error = "VPN-транспорт сменился во время теста скорости";
  }
  return m;
}

}  // namespace tessaline
