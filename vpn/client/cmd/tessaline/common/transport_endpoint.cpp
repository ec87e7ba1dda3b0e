#include "vpn/client/cmd/tessaline/common/transport_endpoint.h"

#include "base/strings.h"
#include "vpn/client/cmd/tessaline/common/server_config.h"

namespace tessaline {

const std::string& transportEndpointField(const workerConfig& cfg, transportKind transport) {
  switch (transport) {
    case transportKind::hysteria2:
      return cfg.HysteriaEndpoint;
    case transportKind::realityDirect:
      return cfg.RealityEndpoint;
    case transportKind::amneziaWG:
      break;
  }
  return cfg.AmneziaWGEndpoint;
}

base::Result<transportKind> workerTransport(const workerConfig& cfg) {
  if (!cfg.Transport.empty()) return parseTransport(cfg.Transport);
  if (cfg.UseReality) return transportKind::realityDirect;
  if (!cfg.HysteriaEndpoint.empty()) return transportKind::hysteria2;
  return transportKind::amneziaWG;
}

std::string effectiveTransport(const workerConfig& cfg) {
  auto transport = workerTransport(cfg);
  if (!transport.ok()) return std::string(protocolAuto);
  return std::string(transportName(*transport));
}

std::string workerConnectionLabel(const workerConfig& cfg) {
  return cfg.ServerName + " · " +
         protocolDisplayName(normalizeProtocolMode(effectiveTransport(cfg)));
}

std::string workerEndpoint(const workerConfig& cfg) {
  // A transport this build does not know never brings a tunnel up; the
  // diagnostics still name the AmneziaWG endpoint it is read beside.
  auto transport = workerTransport(cfg);
  return std::string(base::trimSpace(
      transportEndpointField(cfg, transport.ok() ? *transport : transportKind::amneziaWG)));
}

}  // namespace tessaline
