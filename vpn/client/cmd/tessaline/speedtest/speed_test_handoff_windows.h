// The two files that carry a speed test between the client, which is not
// elevated, and the worker: the client writes the request and waits for the
// result; the worker's supervision loop alone reads the request and writes
// the result.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>

#include "base/error.h"
#include "vpn/client/cmd/tessaline/speedtest/speed_test_records.h"

namespace tessaline {

inline constexpr std::chrono::seconds kSpeedTestWaitLimit{90};
inline constexpr size_t kSpeedTestRequestLimit = 4096;
inline constexpr size_t kSpeedTestResultLimit = 32768;

// What the client side needs of one worker's handle.
struct speedTestHandOff {
  std::string requestPath;
  std::string resultPath;
  std::string token;
  std::function<std::string()> status;
  // Guard one test at a time on the handle.
  std::mutex* mu = nullptr;
  bool* running = nullptr;
  // The wait's clock and pause, replaced by tests.
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::nanoseconds)> sleep;
};

// Client side: writes the request and waits (blocking) for this test's
// result. A result whose measurement failed comes back with it and an
// error of the measurement's text; every other error has a zero record.
// A null hand-off is no tunnel.
base::Result<clientSpeedTestMeasurement> runSpeedTestHandOff(
    speedTestHandOff* handOff, const std::string& testID, const std::string& nodeDataURL,
    const std::string& certificateSHA256, const std::string& accessToken, int64_t configuredMTU,
    std::chrono::nanoseconds timeout);

struct speedTestRequestRead {
  workerSpeedTestRequest request;
  bool found = false;
};
// Worker side: the request at path, opened without following a link and
// removed through the same handle, checked against the generation's token.
base::Result<speedTestRequestRead> readWorkerSpeedTestRequest(const std::string& path,
                                                              const std::string& expectedToken);
base::Error writeWorkerSpeedTestResult(const std::string& path, const workerSpeedTestResult& r);

}  // namespace tessaline
