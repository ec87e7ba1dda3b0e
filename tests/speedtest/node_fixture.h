// A diagnostics node on 127.0.0.1 and a client that reaches it straight
// (no tunnel: the path into one is tested on the roads).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/format.h"
#include "testbed/node-diagnostics/node_diagnostics.h"
#include "vpn/client/cmd/tessaline/speedtest/speed_test_measure_windows.h"

namespace tessaline::testing {

// Dials from the calling thread's namespace by its own routes, no tunnel.
inline speedTestDialer directDialer() {
  return [](const base::ContextPtr& ctx, const std::string& host,
            const std::string& port) -> base::Result<socketHandle> {
    if (base::Error err = startWinsock()) return err;
    auto to = socketAddressOf(host, std::stoi(port));
    if (!to) return base::errorf("not an address: %s", host);
    socketHandle s = openSocket(to->family(), win::SOCK_STREAM);
    if (!s.ok()) return lastSocketError();
    connectOutcome c = connectWithin(ctx, s.get(), *to);
    if (c.ended) return ctx->err();
    if (c.err) return c.err;
    return s;
  };
}

struct nodeFixture : ::testing::Test {
  std::unique_ptr<::testbed::nodeDiagnostics> node;
  std::string testID = "00112233445566778899aabb";
  std::string token;

  void SetUp() override {
    auto n = ::testbed::nodeDiagnostics::start({});
    ASSERT_TRUE(n.ok()) << n.error().message();
    node = std::move(*n);
    token = node->issue(testID);
  }

  workerSpeedTestRequest request() const {
    workerSpeedTestRequest r;
    r.TestID = testID;
    r.NodeDataURL = node->baseURL() + "/api/v1/diagnostics/speed-test/data/" + testID;
    r.NodeCertificateSHA256 = node->pin();
    r.NodeAccessToken = token;
    return r;
  }

  // Small transfers: the phases' logic, not the line's speed.
  speedTestPlan plan() const {
    speedTestPlan p = speedTestPlanFor(request());
    p.downloadLimitBytes = 3000000;
    p.downloadChunkBytes = 1000000;
    p.uploadLimitBytes = 600000;
    p.uploadChunkBytes = 200000;
    p.probePause = std::chrono::milliseconds(1);
    return p;
  }

  clientSpeedTestMeasurement measure(const speedTestPlan& p) const {
    return runWorkerSpeedTestHTTPWith(
        base::background(), speedTestHTTPClientWith(directDialer(), p.certificateSHA256), p);
  }
};

}  // namespace tessaline::testing
