#include "vpn/client/cmd/tessaline/worker/connection_identity_windows.h"

#include <algorithm>
#include <thread>

#include "base/format.h"
#include "base/hex.h"
#include "base/host_port.h"
#include "base/ip_address.h"
#include "base/strings.h"
#include "vpn/client/cmd/tessaline/account/external_ip.h"
#include "vpn/client/cmd/tessaline/common/run_marker.h"
#include "vpn/client/cmd/tessaline/common/server_config.h"
#include "vpn/client/cmd/tessaline/diag/diagnostic_windows.h"
#include "vpn/client/cmd/tessaline/routing/traffic_rules.h"

namespace tessaline {

namespace {

constexpr auto kBackoffSlice = std::chrono::milliseconds(250);

// A configuration naming a transport this build does not know is none of them.
bool isTransport(const workerConfig& cfg, transportKind kind) {
  auto transport = workerTransport(cfg);
  return transport.ok() && *transport == kind;
}

// The endpoint's host as an address, brackets stripped; unset when none.
base::ipAddress endpointHostAddress(std::string_view endpoint) {
  std::string host, port;
  if (base::splitHostPort(base::trimSpace(endpoint), host, port)) return {};
  std::string_view h = host;
  while (!h.empty() && h.front() == '[') h.remove_prefix(1);
  while (!h.empty() && h.back() == ']') h.remove_suffix(1);
  auto addr = base::ipAddress::parse(h);
  return addr ? *addr : base::ipAddress();
}

std::string decimal(int64_t v) {
  return std::to_string(v);
}

}  // namespace

int64_t effectiveWorkerMTU(const workerConfig& cfg) {
  if (isTransport(cfg, transportKind::amneziaWG)) {
    return cfg.AmneziaWGMTU >= 1280 && cfg.AmneziaWGMTU <= 1420 ? cfg.AmneziaWGMTU : 1360;
  }
  return cfg.MTU >= 1280 && cfg.MTU <= 1500 ? cfg.MTU : 1360;
}

std::string workerClientAddress(const workerConfig& cfg) {
  if (!isTransport(cfg, transportKind::amneziaWG)) return "direct-tun";
  std::string addr(base::trimSpace(cfg.AmneziaWGAddress));
  return addr.empty() ? "unavailable" : addr;
}

std::string workerRoutingShape(const workerConfig& cfg) {
  if (!cfg.TrafficDomains.empty() || !cfg.TrafficApplications.empty()) return "application-router";
  return isTransport(cfg, transportKind::amneziaWG) ? "native-tun" : "direct-tun";
}

std::string shortDiagnosticFingerprint(const std::vector<std::string>& parts) {
  std::string data;
  for (const std::string& p : parts) {
    data += p;
    data.push_back('\0');
  }
  return base::sha256Hex(data).substr(0, 12);
}

std::string workerIdentityFingerprint(const workerConfig& cfg) {
  const std::string endpoint = workerEndpoint(cfg);
  if (isTransport(cfg, transportKind::hysteria2)) {
    return shortDiagnosticFingerprint(
        {"hysteria2-server-v2", endpoint, cfg.HysteriaServerName, cfg.HysteriaCertificateSHA256});
  }
  if (isTransport(cfg, transportKind::realityDirect)) {
    return shortDiagnosticFingerprint({"reality-server-v2", endpoint, cfg.RealityPublicKey,
                                       cfg.RealityServerName, cfg.WGServerPublicKey});
  }
  return shortDiagnosticFingerprint(
      {"amneziawg-server-v2", endpoint, cfg.AmneziaWGServerPublicKey});
}

std::string workerConfigFingerprint(const workerConfig& cfg) {
  return shortDiagnosticFingerprint({
      "worker-public-config-v2",
      effectiveTransport(cfg),
      workerEndpoint(cfg),
      cfg.ServerName,
      cfg.WGServerPublicKey,
      cfg.AllowedIPs,
      cfg.DNS,
      decimal(cfg.MTU),
      cfg.RealityPublicKey,
      cfg.RealityServerName,
      decimal(cfg.RealityBridgePort),
      cfg.HysteriaServerName,
      cfg.HysteriaCertificateSHA256,
      cfg.AmneziaWGServerPublicKey,
      decimal(cfg.AmneziaWGMTU),
      cfg.KillSwitch ? "true" : "false",
      cfg.TrafficMode,
      decimal(static_cast<int64_t>(cfg.TrafficDomains.size())),
      decimal(static_cast<int64_t>(cfg.TrafficApplications.size())),
      cfg.ResolverGateway,
      cfg.ResolverFingerprint,
  });
}

std::pair<std::string, std::string> logWorkerConnectionConfig(std::string_view attemptID,
                                                              const workerConfig& cfg) {
  std::string configFP = workerConfigFingerprint(cfg);
  std::string identityFP = workerIdentityFingerprint(cfg);
  diagnosticLogf(
      "connection config; attempt=%s label=%s transport=%s endpoint=%s config_fp=%s "
      "identity_fp=%s client_address=%s mtu=%d routing=%s traffic_mode=%s domains=%d "
      "applications=%d kill_switch=%t",
      attemptID, workerConnectionLabel(cfg), effectiveTransport(cfg), workerEndpoint(cfg), configFP,
      identityFP, workerClientAddress(cfg), effectiveWorkerMTU(cfg), workerRoutingShape(cfg),
      normalizeTrafficMode(cfg.TrafficMode), cfg.TrafficDomains.size(),
      cfg.TrafficApplications.size(), cfg.KillSwitch);
  return {configFP, identityFP};
}

std::string vpnExitIPWith(const tunnelHandle* h, const workerConfig& cfg,
                          const externalIPThroughSOCKSFn& fetch) {
  if (h && h->router.healthProxyPort > 0 && fetch) {
    auto seen = fetch(static_cast<int>(h->router.healthProxyPort));
    if (seen.ok() && !seen->empty()) return *seen;
  }
  base::ipAddress addr = endpointHostAddress(workerEndpoint(cfg));
  return addr.isValid() ? addr.String() : std::string();
}

std::string vpnExitIP(const tunnelHandle* h, const workerConfig& cfg) {
  return vpnExitIPWith(h, cfg, [](int port) { return fetchExternalIPThroughSOCKS(port); });
}

size_t candidateIndexForExitIP(const std::vector<workerConfig>& candidates, size_t active,
                               std::string_view exitIP) {
  auto exit = base::ipAddress::parse(base::trimSpace(exitIP));
  if (!exit || !exit->isValid() || active >= candidates.size()) return active;
  const base::ipAddress want = exit->unmap();
  auto matches = [&](const workerConfig& c) {
    base::ipAddress a = endpointHostAddress(workerEndpoint(c));
    return a.isValid() && a.unmap() == want;
  };
  if (matches(candidates[active])) return active;
  const std::string activeTransport = effectiveTransport(candidates[active]);
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (matches(candidates[i]) && effectiveTransport(candidates[i]) == activeTransport) return i;
  }
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (matches(candidates[i])) return i;
  }
  return active;
}

std::string initialEndpointPinTerminalStatus(const base::Error& err) {
  if (base::is(err, errWorkerStopRequested)) return "down";
  return "error: " + err.message();
}

bool shouldRetryInitialEndpointRefresh(const base::Error& err, const std::function<bool()>& retry) {
  if (!err || base::is(err, errWorkerStopRequested) || !retry) return false;
  return retry();
}

backoffClock systemBackoffClock() {
  backoffClock c;
  c.now = [] { return std::chrono::steady_clock::now(); };
  c.sleep = [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); };
  c.shouldRun = [](std::string_view marker) { return workerShouldRun(marker); };
  return c;
}

bool waitWorkerBackoff(std::string_view runMarkerPath, std::chrono::nanoseconds d) {
  return waitWorkerBackoffWith(runMarkerPath, d, systemBackoffClock());
}

bool waitWorkerBackoffWith(std::string_view runMarkerPath, std::chrono::nanoseconds d,
                           const backoffClock& clock) {
  const auto deadline = clock.now() + d;
  for (auto now = clock.now(); now < deadline; now = clock.now()) {
    if (!clock.shouldRun(runMarkerPath)) return false;
    clock.sleep(std::min<std::chrono::nanoseconds>(deadline - now, kBackoffSlice));
  }
  return clock.shouldRun(runMarkerPath);
}

}  // namespace tessaline
