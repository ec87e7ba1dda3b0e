// The account service's speed-test start and finish, answered from a node's
// diagnostics endpoint: the start opens a test there and hands out its
// address, pin and one-time token; the finish returns the node's telemetry.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testbed/account-service/account_service.h"
#include "vpn/client/cmd/tessaline/speedtest/speed_test_records.h"

namespace testbed {

// What the routes reach of the node.
struct speedTestNodeLink {
  std::function<std::string()> baseURL;  // "https://host:port"
  std::function<std::string()> pin;
  std::function<std::string(const std::string& testID)> issue;
  std::function<tessaline::nodeSpeedTestResult(const std::string& testID)> finish;
};

class speedTestCoordinator {
 public:
  explicit speedTestCoordinator(speedTestNodeLink node) : node_(std::move(node)) {}

  // The two routes to pass in accountService::options::routes.
  std::vector<extraRoute> routes();

  void setLimits(const tessaline::clientSpeedTestLimits& limits);
  // The next starts are refused with this message (empty: served).
  void refuseStarts(const std::string& message);
  // Ids issued, oldest first, and the measurements finished with.
  std::vector<std::string> issued() const;
  std::vector<tessaline::clientSpeedTestMeasurement> finished() const;

 private:
  scriptedAnswer start(const recordedRequest& req);
  scriptedAnswer finish(const recordedRequest& req);

  speedTestNodeLink node_;
  mutable std::mutex mu_;
  tessaline::clientSpeedTestLimits limits_;
  std::string refusal_;
  std::vector<std::string> issued_;
  std::vector<tessaline::clientSpeedTestMeasurement> finished_;
};

}  // namespace testbed
