// Pieces every tunnel bring-up shares: the device configuration texts, key
// conversion, address list texts and the endpoint screening before routes
// change.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/host_port.h"
#include "base/ip_address.h"
#include "vpn/client/cmd/tessaline/common/worker_config.h"
#include "vpn/client/cmd/tessaline/netconfig/netconfig_windows.h"

namespace wg {
class Bind;
}  // namespace wg

namespace tessaline {

struct ipcTunnelDevice;

base::Result<std::string> buildAmneziaWGUAPIConfig(const workerConfig& cfg);
base::Result<std::string> buildWireGuardUAPIConfig(std::string_view peerEndpoint,
                                                   const workerConfig& cfg);

// Standard Base64 (padding required, CR and LF skipped) of exactly 32 bytes
// to 64 lower-case hexadecimal digits.
base::Result<std::string> base64KeyToHex(std::string_view text);

std::vector<std::string> addressStrings(const std::vector<base::ipAddress>& addrs);
std::vector<std::string> dnsStrings(std::string_view text);

// The endpoint's host as a usable IPv4 address, or an error.
base::Result<base::ipAddress> resolveEndpointIPv4(std::string_view endpoint,
                                                  std::string_view label);

// The device's standard UDP bind (batch size 1), announced in the log.
// (Defined apart, with the device, so that only tunnel code links it.)
std::shared_ptr<wg::Bind> loggedStandardNetBind(std::string_view protocol, std::string_view path,
                                                int mtu, int tunBatchSize);

// The port the device's bind holds once the device is up, from its text
// interface.
base::Result<uint16_t> deviceListenPort(ipcTunnelDevice& dev);

// The alias of the route's interface, to which outgoing connections bind.
base::Result<std::string> physicalInterfaceName(const defaultRoute& route);

}  // namespace tessaline
