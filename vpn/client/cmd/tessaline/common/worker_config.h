// The record that carries everything one elevated worker needs to connect,
// sent once through the configuration pipe as JSON. The bring-ups read it
// too, so it sits here rather than with the worker's own code.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "vpn/client/cmd/tessaline/common/amneziawg_params.h"

namespace tessaline {

struct workerConfig {
  // Set inside the worker by the endpoint pinning; never serialised.
  std::string canonicalEndpoint;
  int64_t canonicalCandidateIndex = 0;

  std::string ServerName;                        // "server_name"
  std::string Transport;                         // "transport"
  std::string WGPrivateKey;                      // "wg_private_key", always written
  std::string WGAddress;                         // "wg_address", always written
  std::string WGServerPublicKey;                 // "wg_server_public_key", always written
  std::string AllowedIPs;                        // "allowed_ips", always written
  std::string DNS;                               // "dns", always written
  int64_t MTU = 0;                               // "mtu"
  std::string SpeedTestToken;                    // "speed_test_token"
  bool UseReality = false;                       // "use_reality"
  std::string RealityEndpoint;                   // "reality_endpoint"
  std::string RealityUUID;                       // "reality_uuid"
  std::string RealityPublicKey;                  // "reality_public_key"
  std::string RealityShortID;                    // "reality_short_id"
  std::string RealityServerName;                 // "reality_server_name"
  int64_t RealityBridgePort = 0;                 // "reality_bridge_port"
  std::string HysteriaEndpoint;                  // "hysteria_endpoint"
  std::string HysteriaAuth;                      // "hysteria_auth"
  std::string HysteriaServerName;                // "hysteria_server_name"
  std::string HysteriaCertificateSHA256;         // "hysteria_certificate_sha256"
  std::string HysteriaSalamanderPassword;        // "hysteria_salamander_password"
  std::string AmneziaWGEndpoint;                 // "amneziawg_endpoint"
  std::string AmneziaWGAddress;                  // "amneziawg_address"
  std::string AmneziaWGServerPublicKey;          // "amneziawg_server_public_key"
  int64_t AmneziaWGMTU = 0;                      // "amneziawg_mtu"
  amneziaWGParams AmneziaWG;                     // "amneziawg_jc" ... "amneziawg_i5"
  bool KillSwitch = false;                       // "kill_switch"
  std::string TrafficMode;                       // "traffic_mode"
  std::vector<std::string> TrafficDomains;       // "traffic_domains"
  std::vector<std::string> TrafficApplications;  // "traffic_applications"
  std::string RoutingRevision;                   // "routing_revision"
  std::string ProviderNetworkID;                 // "provider_network_id"
  std::string DNSRoutingLogPath;                 // "dns_routing_log_path"
  std::string ResolverGateway;                   // "resolver_gateway"
  std::string ResolverFingerprint;               // "resolver_fingerprint"
  std::string ResolverToken;                     // "resolver_token"
  int64_t InitialCandidateCount = 0;             // "initial_candidate_count"
  std::vector<workerConfig> Alternates;          // "alternates"

  bool operator==(const workerConfig&) const = default;
};

// Keys in field order; every key but the five always written is left out
// when its value is empty, zero, false or an empty list. The two pinning
// fields are never written.
nlohmann::ordered_json workerConfigToJson(const workerConfig& cfg);
std::string encodeWorkerConfig(const workerConfig& cfg);

// Go's decoding rules: an absent key or null keeps the zero value, unknown
// keys are ignored, a value of the wrong type fails, keys match exactly or
// else without regard to case. An alternate that has alternates of its own
// is refused: the record nests one level deep.
base::Result<workerConfig> workerConfigFromJson(const nlohmann::json& doc);

}  // namespace tessaline
