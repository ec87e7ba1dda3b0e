// The diagnostics endpoint behind the testbed's VPN nodes: the four paths of
// a speed test under /api/v1/diagnostics/speed-test/data/<test id>/, each
// open only to the bearer of that test's one-time token.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "base/error.h"
#include "testbed/account-service/test_ca.h"
#include "testbed/node-diagnostics/pacer.h"
#include "vpn/client/cmd/tessaline/speedtest/speed_test_records.h"

namespace testbed {

class stoppableSSLServer;

// What a test makes the endpoint do wrong.
struct nodeDiagnosticsFaults {
  std::chrono::milliseconds pingDelay{0};
  // Every nth probe (by its sequence number, from 1) is answered only after
  // holdFor, too late for the client to count it.
  int holdEveryNthPing = 0;
  std::chrono::milliseconds holdFor{1500};
  int pingStatus = 204;
  // Payload answers above this size stop at it; 0 for none.
  int64_t truncatePayloadAbove = 0;
  // Uploads are read and then answered with this status; 0 for 200.
  int uploadStatus = 0;
  // Every token is refused.
  bool refuseToken = false;
  // The pin handed out does not match the served leaf.
  bool wrongCertificate = false;
  // Download answers stop after this many bytes of a chunk; 0 for none.
  int64_t truncateDownloadAt = 0;
};

// What the endpoint saw of one test.
struct nodeDiagnosticsRecord {
  int64_t downloadBytes = 0;  // bytes written to download answers
  int64_t uploadBytes = 0;    // bytes read from upload bodies
  int64_t pings = 0;
  int64_t downloadRequests = 0;
  int64_t uploadRequests = 0;
  int64_t payloadRequests = 0;
  int64_t refused = 0;            // requests without the test's token
  std::set<std::string> sources;  // the remote address of every request
  // From the first bytes counted to the last, per direction: the time the
  // machine took to carry them, the pace or slower.
  std::chrono::nanoseconds downloadSpan{0}, uploadSpan{0};
};

class nodeDiagnostics {
 public:
  struct options {
    std::string host = "127.0.0.1";
    int port = 0;
    // The testbed namespace it listens in (the internet host's, behind the
    // VPN nodes); empty: the calling thread's.
    std::string netns;
    // The leaf served; a fresh test CA's when none.
    std::shared_ptr<testCertificates> certificates;
  };
  static base::Result<std::unique_ptr<nodeDiagnostics>> start(const options& opts);
  ~nodeDiagnostics();
  nodeDiagnostics(const nodeDiagnostics&) = delete;
  nodeDiagnostics& operator=(const nodeDiagnostics&) = delete;

  void stop();
  int port() const { return port_; }
  // "https://host:port" (IPv6 in brackets).
  std::string baseURL() const;
  // The SHA-256 of the served leaf, or a wrong one under that fault.
  std::string pin() const;

  // A fresh 64-digit token that opens only this test's paths.
  std::string issue(const std::string& testID);
  // The node's view of the test; the token is spent.
  tessaline::nodeSpeedTestResult finish(const std::string& testID);
  nodeDiagnosticsRecord record(const std::string& testID) const;

  void setFaults(const nodeDiagnosticsFaults& faults);
  // Bits per second towards the client and from it; 0 lifts a limit.
  void setRates(int64_t downloadBitsPerSecond, int64_t uploadBitsPerSecond);

 private:
  struct test {
    std::string token;
    bool spent = false;
    std::chrono::steady_clock::time_point issuedAt;
    nodeDiagnosticsRecord rec;
    // Bytes per 250 ms window since issue, per direction.
    std::map<int64_t, int64_t> downWindows, upWindows;
    std::chrono::steady_clock::time_point firstDown, firstUp;
  };
  nodeDiagnostics() = default;
  void route();
  base::Error bind(const options& opts);
  void countBytes(const std::string& testID, bool down, int64_t n);

  std::shared_ptr<testCertificates> certs_;
  std::unique_ptr<stoppableSSLServer> server_;
  std::thread thread_;
  std::string host_;
  int port_ = 0;
  pacer down_, up_;

  mutable std::mutex mu_;
  nodeDiagnosticsFaults faults_;
  std::map<std::string, test> tests_;
};

}  // namespace testbed
