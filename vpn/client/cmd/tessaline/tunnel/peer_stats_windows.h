// The traffic counters and last handshake of a WireGuard or AmneziaWG
// device, read from its text interface.
#pragma once

#include <string_view>

#include "vpn/client/cmd/tessaline/tunnel/tunnel_handle_windows.h"

namespace tessaline {

// Not valid without a device or when the device cannot be asked.
tunnelDiagnosticTelemetry peerStats(ipcTunnelDevice* dev);
// The parse of a state text: the last "rx_bytes", "tx_bytes" and positive
// "last_handshake_time_sec" lines win; valid once either counter is seen.
tunnelDiagnosticTelemetry parsePeerStats(std::string_view text);

}  // namespace tessaline
