// Readiness and health of a brought-up candidate: traffic must have crossed
// it (a TLS handshake through it, and for a device its own handshake, with
// the device's datagrams carried both ways by a bridge in front of it), and
// an active one is watched with a back-off after failed probes.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"
#include "base/ip_address.h"
#include "vpn/client/cmd/tessaline/tunnel/proxy_dial_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/tunnel_handle_windows.h"

namespace tessaline {

// The intervals between active probes after 0, 1, 2 and 3 or more
// consecutive failures, and the age past which an unprobed device tunnel
// is stale.
struct tunnelHealthSchedule {
  std::array<std::chrono::nanoseconds, 4> activeIntervals{
      std::chrono::seconds(5), std::chrono::seconds(15), std::chrono::seconds(30),
      std::chrono::seconds(60)};
  std::chrono::nanoseconds handshakeAgeLimit = std::chrono::seconds(180);
};

// What readiness and health reach outside the handle.
struct tunnelHealthOps {
  std::function<std::chrono::system_clock::time_point()> now;
  // probeTLSRoundTripAny
  std::function<base::Error(const proxyDialer&, std::chrono::nanoseconds)> probeAny;
  // triggerNativeTunnelHandshake
  std::function<base::Error(const base::ipAddress&)> triggerHandshake;
  // socks5Dialer
  std::function<base::Result<proxyDialer>(const std::string&, proxyDialer)> socks5;
  tunnelHealthSchedule schedule;
};
tunnelHealthOps defaultTunnelHealthOps();

// The dialler and limit of every probe.
inline constexpr std::chrono::seconds kHealthProbeTimeout{2};

// None = ready.
base::Error readinessError(tunnelHandle& h);
base::Error readinessErrorWith(tunnelHandle& h, const tunnelHealthOps& ops);

// True = stale. The baseline is the last handshake the worker saw, or the
// time of the last (re)connection. Only this changes the handle's health
// fields after the bring-up; call it from one thread.
bool stale(tunnelHandle& h, std::chrono::system_clock::time_point handshakeBaseline);
bool staleWith(tunnelHandle& h, std::chrono::system_clock::time_point handshakeBaseline,
               const tunnelHealthOps& ops);

// The counters: a direct transport's Stats (no handshake), else the
// device's.
tunnelDiagnosticTelemetry stats(tunnelHandle& h);

// nativeProtocol, or "VPN" when it is empty.
std::string nativeProtocolLabel(const tunnelHandle& h);

std::chrono::nanoseconds activeHealthInterval(int64_t consecutiveFailures);
std::chrono::nanoseconds activeHealthIntervalIn(const tunnelHealthSchedule& s,
                                                int64_t consecutiveFailures);

// A zero byte by UDP to port 443 of the probe address, which the tunnel's
// routes carry into the device and so start its handshake.
base::Error triggerNativeTunnelHandshake(const base::ipAddress& probeAddress);

// Whether failed probes prove the tunnel dead: with invalid counters two
// failures; for a device whose last handshake is known and older than the
// schedule's handshake age limit (180 s) two; otherwise six with three
// unanswered traffic checks.
bool tunnelHealthRecoveryEvidence(
    bool deviceBased, bool countersValid, std::chrono::system_clock::time_point lastHandshake,
    int64_t healthFailures, int64_t unansweredTrafficChecks,
    std::chrono::system_clock::time_point now,
    std::chrono::nanoseconds handshakeAgeLimit = tunnelHealthSchedule{}.handshakeAgeLimit);

}  // namespace tessaline
