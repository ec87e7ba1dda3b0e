// Pieces every tunnel bring-up shares: the device configuration texts, key
// conversion, address list texts and the endpoint screening before routes
// change.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/ip_address.h"
#include "vpn/client/cmd/tessaline/common/amneziawg_params.h"
#include "vpn/client/cmd/tessaline/common/host_port.h"
#include "vpn/client/cmd/tessaline/netconfig/netconfig_windows.h"

namespace wg {
class Bind;
}  // namespace wg

namespace tessaline {

// The fields of a worker configuration that the device texts are made of.
struct deviceConfigFields {
  std::string WGPrivateKey;
  std::string WGServerPublicKey;
  std::string AllowedIPs;
  std::string AmneziaWGEndpoint;
  std::string AmneziaWGServerPublicKey;
  amneziaWGParams AmneziaWG;
};

template <class Config>
deviceConfigFields deviceConfigFieldsOf(const Config& c) {
  deviceConfigFields f;
  f.WGPrivateKey = c.WGPrivateKey;
  f.WGServerPublicKey = c.WGServerPublicKey;
  f.AllowedIPs = c.AllowedIPs;
  f.AmneziaWGEndpoint = c.AmneziaWGEndpoint;
  f.AmneziaWGServerPublicKey = c.AmneziaWGServerPublicKey;
  f.AmneziaWG = c.AmneziaWG;
  return f;
}

base::Result<std::string> buildAmneziaWGUAPIConfig(const deviceConfigFields& cfg);
base::Result<std::string> buildWireGuardUAPIConfig(std::string_view peerEndpoint,
                                                   const deviceConfigFields& cfg);
// Any record with the worker configuration's field names (workerConfig).
template <class Config>
requires(!std::is_same_v<Config, deviceConfigFields>)
    base::Result<std::string> buildAmneziaWGUAPIConfig(const Config& cfg) {
  return buildAmneziaWGUAPIConfig(deviceConfigFieldsOf(cfg));
}
template <class Config>
requires(!std::is_same_v<Config, deviceConfigFields>)
    base::Result<std::string> buildWireGuardUAPIConfig(std::string_view peerEndpoint,
                                                       const Config& cfg) {
  return buildWireGuardUAPIConfig(peerEndpoint, deviceConfigFieldsOf(cfg));
}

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

// The alias of the route's interface, to which outgoing connections bind.
base::Result<std::string> physicalInterfaceName(const defaultRoute& route);

}  // namespace tessaline
