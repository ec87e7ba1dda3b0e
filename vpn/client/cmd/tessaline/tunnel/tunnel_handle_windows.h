// What the worker holds for one brought-up candidate, and the bounded closes
// of its components. Every close runs on a thread of its own and is awaited
// for a limited time; a close that outlives its wait keeps running, and the
// state it delivers into is shared with it, so the handle may go first.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/ip_address.h"
#include "vpn/client/cmd/tessaline/common/closable.h"
#include "vpn/client/cmd/tessaline/common/close_progress.h"
#include "vpn/client/cmd/tessaline/common/luid.h"
#include "vpn/client/cmd/tessaline/leak/leak_records.h"
#include "vpn/client/cmd/tessaline/leak/native_leak_monitor_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/netconfig_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/approuter/router_parts_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/bridge/bridge_parts_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/native/native_parts_windows.h"

namespace tessaline {

// A snapshot of a tunnel's counters.
struct tunnelDiagnosticTelemetry {
  int64_t receivedBytes = 0;
  int64_t sentBytes = 0;
  std::chrono::system_clock::time_point lastHandshake{};  // zero when unknown
  bool valid = false;
};

// One remembered close. The close thread holds the state too, so a late
// result never lands in freed memory; complete and err belong to the
// handle's side (under teardownMu).
struct tunnelComponentCloseState {
  base::Channel<base::Error> done{1};
  closeProgress progress;
  bool complete = false;
  base::Error err;
};

struct nativeLeakMonitorStopState {
  base::Channel<nativeLeakMonitorStopAnswer> done{1};
  bool complete = false;
  base::Error err;
};

struct ordinaryPolicyReleaseResult {
  bool released = false;
  base::Error err;
};

struct ordinaryPolicyReleaseState {
  base::Channel<ordinaryPolicyReleaseResult> done{1};
  std::function<void()> cancel;
  // A wait ran out and cancelled the probe: what it delivers later is stale.
  bool abandoned = false;
  bool complete = false;
  bool released = false;
  base::Error err;
};

// Members are destroyed in reverse order: the roads' parts stand first so the
// device goes last, after the proxies and relays that feed it, and after the
// monitor, the DNS barrier and the remembered closes.
struct tunnelHandle {
  std::mutex teardownMu;
  nativeParts native;
  directParts direct;
  routerParts router;
  bridgeParts bridge;
  base::ipAddress serverIP;
  bool serverRouteOwned = false;
  defaultRoute endpointRoute;
  defaultRoute origGateway;
  std::vector<defaultRoute> origGatewaysV4;
  interfaceLUID luid;
  bool killSwitchOn = false;
  bool configuredByWorker = false;
  std::chrono::system_clock::time_point lastHealthCheck{};
  int64_t healthFailures = 0;
  int64_t unansweredTrafficChecks = 0;
  std::string connectionLabel;
  std::string attemptID;
  std::string configFingerprint;
  std::string identityFingerprint;
  tunnelDiagnosticTelemetry lastHealthTelemetry;
  tunnelDiagnosticTelemetry lastTransportTelemetry;
  std::chrono::system_clock::time_point lastTransportTelemetryAt{};
  std::vector<base::ipPrefix> bypassPrefixes;
  std::shared_ptr<nativeLeakMonitorLifecycle> nativeLeakMonitor;
  std::shared_ptr<nativeLeakMonitorStopState> nativeLeakMonitorStop;
  std::shared_ptr<ordinaryPolicyReleaseState> policyRelease;
  std::map<std::string, std::shared_ptr<tunnelComponentCloseState>> componentClosers;
  closablePtr dnsBarrier;
  bool ipv6Blocked = false;
  defaultRouteV6 origGatewayV6;
  std::vector<interfaceDNS> blockedDNS;
  std::string nativeProtocol;  // every road's label in logs and telemetry
  std::string dir;
};
using tunnelHandlePtr = std::shared_ptr<tunnelHandle>;

// The limits of the closes, the monitor stop and the release verification. A
// close's limit is a stretch without news from it (closeProgress), so a close
// that keeps reporting its steps is awaited as long as it takes.
struct tunnelTeardownLimits {
  std::chrono::nanoseconds closeTimeout = std::chrono::seconds(2);
  std::chrono::nanoseconds releaseTimeout = std::chrono::seconds(2);
};
tunnelTeardownLimits tunnelLimits();
inline std::chrono::nanoseconds tunnelComponentCloseTimeout() {
  return tunnelLimits().closeTimeout;
}
// Other limits in force for the scope's life (tests).
class scopedTunnelTeardownLimits {
 public:
  explicit scopedTunnelTeardownLimits(tunnelTeardownLimits limits);
  ~scopedTunnelTeardownLimits();
  scopedTunnelTeardownLimits(const scopedTunnelTeardownLimits&) = delete;
  scopedTunnelTeardownLimits& operator=(const scopedTunnelTeardownLimits&) = delete;

 private:
  tunnelTeardownLimits previous_;
};

using closeOperation = std::function<base::Error()>;

// One close on a thread of its own, awaited until it stays silent for the
// close limit (noteCloseProgress on its thread is news), nothing remembered.
// An absent operation is no error.
base::Error closeTunnelComponent(const std::string& name, const closeOperation& close);

// The same, remembered per name in the handle: a timed-out close is awaited
// again by the next call, a failed one run again, a confirmed one never
// repeated. Call under teardownMu.
base::Error closeComponent(tunnelHandle* h, const std::string& name, const closeOperation& close);
bool componentCloseInFlight(const tunnelHandle* h, const std::string& name);

// The loopback proxy, then the device; a proxy close still in flight is
// awaited once more after the device is gone.
base::Error closeApplicationProxyAndDevice(tunnelHandle* h);

struct nativeLeakMonitorStopOutcome {
  bool stopped = false;
  base::Error err;
};
// The monitor's Stop on a thread of its own; its final snapshot is copied
// into the handle. A timeout of 0 or less means the close limit.
nativeLeakMonitorStopOutcome stopNativeLeakMonitorBounded(tunnelHandle* h,
                                                          std::chrono::nanoseconds timeout);

defaultRoute ownedEndpointRoute(const tunnelHandle& h);
void applyNativeLeakMonitorSnapshot(tunnelHandle& h, const nativeLeakMonitorSnapshot& s);
std::vector<interfaceDNS> cloneNativeLeakMonitorDNS(const std::vector<interfaceDNS>& records);

}  // namespace tessaline
