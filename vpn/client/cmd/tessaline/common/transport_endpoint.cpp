#include "vpn/client/cmd/tessaline/common/transport_endpoint.h"

#include "base/strings.h"
#include "vpn/client/cmd/tessaline/common/server_config.h"

namespace tessaline {

const std::string& transportEndpointField(const workerConfig& cfg, std::string_view transport) {
  if (transport == "hysteria2") return cfg.HysteriaEndpoint;
  if (transport == "reality_direct") return cfg.RealityEndpoint;
  return cfg.AmneziaWGEndpoint;
}

std::string effectiveTransport(const workerConfig& cfg) {
  if (!cfg.Transport.empty()) return normalizeProtocolMode(cfg.Transport);
  if (cfg.UseReality) return "reality_direct";
  if (!cfg.HysteriaEndpoint.empty()) return "hysteria2";
  return "amneziawg";
}

std::string workerConnectionLabel(const workerConfig& cfg) {
  return cfg.ServerName + " · " +
         protocolDisplayName(normalizeProtocolMode(effectiveTransport(cfg)));
}

std::string workerEndpoint(const workerConfig& cfg) {
  return std::string(base::trimSpace(transportEndpointField(cfg, effectiveTransport(cfg))));
}

}  // namespace tessaline
