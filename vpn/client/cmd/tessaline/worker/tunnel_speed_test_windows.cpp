#include <thread>

#include "vpn/client/cmd/tessaline/speedtest/speed_test_handoff_windows.h"
#include "vpn/client/cmd/tessaline/worker/worker_launch_windows.h"

namespace tessaline {

base::Result<clientSpeedTestMeasurement> tunnel::RunSpeedTest(
    const std::string& testID, const std::string& nodeDataURL, const std::string& certificateSHA256,
    const std::string& accessToken, int64_t configuredMTU, std::chrono::nanoseconds timeout) {
  speedTestHandOff h;
  h.requestPath = speedRequestPath;
  h.resultPath = speedResultPath;
  h.token = speedTestToken;
  h.status = [this] { return Status(); };
  h.mu = &speedTestMu;
  h.running = &speedTestRunning;
  h.now = [] { return std::chrono::steady_clock::now(); };
  h.sleep = [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); };
  return runSpeedTestHandOff(&h, testID, nodeDataURL, certificateSHA256, accessToken, configuredMTU,
                             timeout);
}

}  // namespace tessaline
