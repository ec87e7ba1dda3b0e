// What the loopback SOCKS5 server over the VPN network stack tells the
// periodic transport telemetry.
#pragma once

#include <cstdint>

namespace tessaline {

struct awgSocksDiagnosticSnapshot {
  int64_t connections = 0;
  int64_t handlers = 0;
  int64_t dials = 0;
  int64_t tcpRelays = 0;
  int64_t udpRelays = 0;
  int64_t dialAttempts = 0;
  int64_t dialFailures = 0;
  int64_t dialTimeouts = 0;
  int64_t tcpRelayStarts = 0;
  int64_t udpRelayStarts = 0;
};

// Implemented by that server beside closable, so a handle's appProxy is
// recognised as it.
struct awgSocksDiagnosticSource {
  virtual ~awgSocksDiagnosticSource() = default;
  virtual awgSocksDiagnosticSnapshot DiagnosticSnapshot() = 0;
};

}  // namespace tessaline
