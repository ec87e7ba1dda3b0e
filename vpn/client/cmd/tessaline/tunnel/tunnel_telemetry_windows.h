// How traffic flowed through a tunnel, as diagnostic log lines: the periodic
// "transport interval" of the active tunnel (at most one per 30 s) and the
// "tunnel telemetry" line of a readiness or health phase.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "vpn/client/cmd/tessaline/tunnel/tunnel_handle_windows.h"

namespace tessaline {

inline constexpr std::chrono::seconds kTransportTelemetryInterval{30};

// The same values as stats.
tunnelDiagnosticTelemetry diagnosticTelemetry(tunnelHandle& h);

void resetTransportTelemetry(tunnelHandle& h, std::chrono::system_clock::time_point now,
                             const tunnelDiagnosticTelemetry& counters);
// Nothing without a handle; the first call only stores the snapshot.
void logPeriodicTransportTelemetry(tunnelHandle* h, std::chrono::system_clock::time_point now,
                                   const tunnelDiagnosticTelemetry& current);
void logDiagnosticTelemetry(const tunnelHandle& h, std::string_view phase,
                            const tunnelDiagnosticTelemetry& baseline,
                            const tunnelDiagnosticTelemetry& current, bool probeFailed);
// The same with the clock the handshake age is measured on.
void logDiagnosticTelemetryAt(const tunnelHandle& h, std::chrono::system_clock::time_point now,
                              std::string_view phase, const tunnelDiagnosticTelemetry& baseline,
                              const tunnelDiagnosticTelemetry& current, bool probeFailed);

std::string classifyTransportInterval(const tunnelDiagnosticTelemetry& previous,
                                      const tunnelDiagnosticTelemetry& current);
std::string classifyTunnelTelemetry(bool deviceBased, const tunnelDiagnosticTelemetry& baseline,
                                    const tunnelDiagnosticTelemetry& current, bool probeFailed);

// (handshake at, handshake age): "none" and "n/a" for a zero time, else the
// UTC time to the second and the age rounded to the second.
std::pair<std::string, std::string> diagnosticHandshake(std::chrono::system_clock::time_point t);
std::pair<std::string, std::string> diagnosticHandshakeAt(
    std::chrono::system_clock::time_point t, std::chrono::system_clock::time_point now);

int64_t nonnegativeCounterDelta(int64_t earlier, int64_t later);
double transportRateMbps(int64_t byteDelta, std::chrono::nanoseconds interval);

// "userspace_netstack", "direct_transport", "native_wintun" or "unavailable".
std::string transportDiagnosticPath(const tunnelHandle& h);

}  // namespace tessaline
