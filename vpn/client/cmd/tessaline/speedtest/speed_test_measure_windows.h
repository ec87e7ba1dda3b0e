// The worker's measurement against the node's diagnostics endpoint: ten
// latency probes, the payload sizes that arrive whole, then a download and
// an upload phase, each bounded by bytes, by time and by its context.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "vpn/client/cmd/tessaline/speedtest/speed_test_http_windows.h"
#include "vpn/client/cmd/tessaline/speedtest/speed_test_records.h"

namespace tessaline {

inline constexpr int64_t kSpeedTestDownloadLimitBytes = 150000000;
inline constexpr int64_t kSpeedTestUploadLimitBytes = 30000000;

struct speedTestPlan {
  std::string pingURL;
  std::string payloadURL;
  std::string downloadURL;
  std::string uploadURL;
  std::string accessToken;
  std::string certificateSHA256;
  int64_t downloadLimitBytes = kSpeedTestDownloadLimitBytes;
  int64_t downloadChunkBytes = 25000000;
  int64_t uploadLimitBytes = kSpeedTestUploadLimitBytes;
  int64_t uploadChunkBytes = 2000000;
  std::chrono::nanoseconds phaseDuration = std::chrono::seconds(4);
  // The limits of one latency probe, of one payload size and of a transfer
  // phase, and the pause between probes.
  std::chrono::nanoseconds probeTimeout = std::chrono::seconds(1);
  std::chrono::nanoseconds payloadTimeout = std::chrono::seconds(3);
  std::chrono::nanoseconds phaseTimeout = std::chrono::seconds(35);
  std::chrono::nanoseconds probePause = std::chrono::milliseconds(100);
};

speedTestPlan speedTestPlanFor(const workerSpeedTestRequest& request);
// The plan the worker measures with. Builds that allow endpoint overrides let
// TESSALINE_SPEED_TEST_PLAN shrink its transfers for the end-to-end suites:
// numbers separated by commas, in the order download limit, download chunk,
// upload limit, upload chunk (bytes), then the phase duration (milliseconds);
// an empty field keeps its value, and nothing grows.
speedTestPlan speedTestPlanInForce(const workerSpeedTestRequest& request);
speedTestPlan shrinkSpeedTestPlan(speedTestPlan plan, std::string_view text);

struct speedTestLatency {
  int64_t samples = 0;
  base::Error err;
  double minMS = 0, averageMS = 0, maxMS = 0, jitterMS = 0, lossPercent = 0;
};
struct speedTestPayload {
  int64_t maxBytes = 0;
  std::string status;
};
struct speedTestTransfer {
  int64_t bytes = 0;
  int64_t durationMS = 0;
  base::Error err;
  double mbps = 0;
};

void applySpeedTestRequestHeaders(httpTransportRequest& request, const speedTestPlan& plan);

// One request that is not counted: the connection (TCP, proxy, TLS) is set
// up before the probes, so the first probe times only the exchange.
void warmUpSpeedTestConnection(const base::ContextPtr& ctx, const httpClient& client,
                               const speedTestPlan& plan);
speedTestLatency runSpeedTestLatency(const base::ContextPtr& ctx, const httpClient& client,
                                     const speedTestPlan& plan);
speedTestPayload runSpeedTestPayloadProbe(const base::ContextPtr& ctx, const httpClient& client,
                                          const speedTestPlan& plan);
speedTestTransfer runSpeedTestDownload(const base::ContextPtr& ctx, const httpClient& client,
                                       const speedTestPlan& plan);
speedTestTransfer runSpeedTestUpload(const base::ContextPtr& ctx, const httpClient& client,
                                     const speedTestPlan& plan);

// Whole milliseconds since start (at least 1) and the rate of bytes in them.
struct speedTestRate {
  int64_t durationMS = 1;
  double mbps = 0;
};
speedTestRate speedTestMetrics(int64_t bytes, std::chrono::steady_clock::time_point start);
int64_t elapsedMilliseconds(std::chrono::steady_clock::time_point start);
double rateMbps(int64_t bytes, int64_t milliseconds);

// Never fails: a failure ends the measurement with its Error set.
clientSpeedTestMeasurement runWorkerSpeedTestHTTP(const base::ContextPtr& ctx,
                                                  const speedTestTunnelPath& path,
                                                  const speedTestPlan& plan);
clientSpeedTestMeasurement runWorkerSpeedTestHTTPWith(const base::ContextPtr& ctx,
                                                      const base::Result<speedTestClient>& client,
                                                      const speedTestPlan& plan);

// Kernel plus user time of this process; ok false when it cannot be read.
struct processCPUReading {
  std::chrono::nanoseconds time{0};
  bool ok = false;
};
processCPUReading currentProcessCPUTime();

}  // namespace tessaline
