// The derived views of a worker configuration: which transport a candidate
// uses, where it connects, how it is named in statuses and logs, and the two
// diagnostic fingerprints; and the small decisions of the worker loop built
// on them. None of them fails: a bad field yields its fixed fallback value.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "vpn/client/cmd/tessaline/common/transport_endpoint.h"
#include "vpn/client/cmd/tessaline/common/worker_config.h"
#include "vpn/client/cmd/tessaline/tunnel/tunnel_handle_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/tunnel_health_windows.h"

namespace tessaline {

int64_t effectiveWorkerMTU(const workerConfig& cfg);
std::string workerClientAddress(const workerConfig& cfg);
std::string workerRoutingShape(const workerConfig& cfg);

// 12 lower-case hex digits: each part's bytes and a zero byte, SHA-256.
std::string shortDiagnosticFingerprint(const std::vector<std::string>& parts);
std::string workerIdentityFingerprint(const workerConfig& cfg);
std::string workerConfigFingerprint(const workerConfig& cfg);

// Logs the "connection config" line; (configuration, identity) fingerprints.
std::pair<std::string, std::string> logWorkerConnectionConfig(std::string_view attemptID,
                                                              const workerConfig& cfg);

// The public address seen through a proxy port.
using externalIPThroughSOCKSFn = std::function<base::Result<std::string>(int port)>;
std::string vpnExitIP(const tunnelHandle* h, const workerConfig& cfg);
std::string vpnExitIPWith(const tunnelHandle* h, const workerConfig& cfg,
                          const externalIPThroughSOCKSFn& fetch);

size_t candidateIndexForExitIP(const std::vector<workerConfig>& candidates, size_t active,
                               std::string_view exitIP);

std::string initialEndpointPinTerminalStatus(const base::Error& err);
bool shouldRetryInitialEndpointRefresh(const base::Error& err, const std::function<bool()>& retry);

// The clock and the sleep of the back-off wait.
struct backoffClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::nanoseconds)> sleep;
  std::function<bool(std::string_view runMarker)> shouldRun;
};
backoffClock systemBackoffClock();
// True when the worker should go on; wakes at least every 250 ms to look at
// the run marker.
bool waitWorkerBackoff(std::string_view runMarkerPath, std::chrono::nanoseconds d);
bool waitWorkerBackoffWith(std::string_view runMarkerPath, std::chrono::nanoseconds d,
                           const backoffClock& clock);

}  // namespace tessaline
