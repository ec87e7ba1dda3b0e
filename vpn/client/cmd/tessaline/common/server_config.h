// One VPN server as the account service describes it, and the vocabulary of
// transports and protocol modes that the whole client shares.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "vpn/client/cmd/tessaline/common/amneziawg_params.h"

namespace tessaline {

// Transports, and "auto" for trying a server's transports in fallback order.
inline constexpr std::string_view protocolAmneziaWG = "amneziawg";
inline constexpr std::string_view protocolRealityDirect = "reality_direct";
inline constexpr std::string_view protocolHysteria2 = "hysteria2";
inline constexpr std::string_view protocolAuto = "auto";

// Between server name and protocol display name in a connection label.
inline constexpr std::string_view connectionLabelSeparator = " \u00b7 ";

struct serverConfig {
  std::string Name;
  std::string ServerID;
  std::string ServerName;
  std::string Location;
  std::string WGPrivateKey;
  std::string WGAddress;
  std::string WGServerPublicKey;
  std::string AllowedIPs;
  std::string DNS;
  int64_t MTU = 0;
  std::string PreferredProtocol;
  std::string AmneziaWGEndpoint;
  std::string AmneziaWGAddress;
  std::string AmneziaWGServerPublicKey;
  int64_t AmneziaWGMTU = 0;
  amneziaWGParams AmneziaWG;
  std::string RealityEndpoint;
  std::string RealityUUID;
  std::string RealityPublicKey;
  std::string RealityShortID;
  std::string RealityServerName;
  int64_t RealityBridgePort = 0;
  std::string HysteriaEndpoint;
  std::string HysteriaAuth;
  std::string HysteriaServerName;
  std::string HysteriaCertificateSHA256;
  std::string HysteriaSalamanderPassword;
  bool HealthKnown = false;
  bool HealthReachable = false;
  bool HealthWGOk = false;
  bool HealthRealityOk = false;
  bool HealthHysteriaOk = false;
  bool HealthAmneziaWGOk = false;
  std::string HealthState;
  std::string HealthCheckedAt;
  std::string AccountName;
  std::string AccountTariff;
  std::string AccountSubscriptionExpiresAt;
  int64_t AccountSubscriptionDaysRemaining = 0;
  bool AccountSubscriptionUnlimited = false;
  std::string AccountResolverGateway;
  std::string AccountResolverFingerprint;
  std::string AccountResolverToken;
  std::string AccountManagementToken;

  // Trimmed ServerID, else trimmed ServerName, else trimmed Name (may be empty).
  std::string stableID() const;
  bool HasAmneziaWG() const;
  bool HasReality() const;
  bool HasHysteria2() const;
  // True without a verdict; otherwise reachable with at least one healthy transport.
  bool healthUsable() const;
  bool supportsTransport(std::string_view mode) const;
  // (reported, healthy) for the transport the text names.
  std::pair<bool, bool> reportedTransportHealth(std::string_view mode) const;

  bool operator==(const serverConfig&) const = default;
};

// Trimmed, lower-cased and mapped through the aliases; anything unknown is "auto".
std::string normalizeProtocolMode(std::string_view mode);
std::string protocolDisplayName(std::string_view mode);
// Transports to try on the server for the mode, best first; may be empty.
std::vector<std::string> protocolFallbackOrder(std::string_view mode, const serverConfig& server);
// ServerName as stored, the separator and the display name of the transport.
std::string connectionLabel(const serverConfig& server, std::string_view transport);
std::string connectionServerName(std::string_view label);
std::string connectionProtocolName(std::string_view label);
// The main window's line for the active protocol of a connected tunnel.
std::string activeProtocolStatus(std::string_view text);

// JSON with the service's snake-case keys. Decoding follows Go's rules: an
// absent key or null keeps the zero value, unknown keys are ignored, a value
// of the wrong type fails; keys match exactly, else without regard to case.
// Encoding leaves out the fields marked omitted-when-empty that are empty.
nlohmann::ordered_json serverConfigToJson(const serverConfig& server);
std::string encodeServerConfig(const serverConfig& server);
base::Result<serverConfig> serverConfigFromJson(const nlohmann::json& value);
base::Result<serverConfig> serverConfigFromJson(const nlohmann::ordered_json& value);
base::Result<serverConfig> decodeServerConfig(std::string_view text);

}  // namespace tessaline
