#include "vpn/client/cmd/tessaline/worker/worker_config_build.h"

#include "vpn/client/cmd/tessaline/diag/dns_routing_log_windows.h"
#include "vpn/client/cmd/tessaline/routing/traffic_policy.h"

namespace tessaline {
namespace {

constexpr std::string_view onlyDomains = "only_domains";
constexpr std::string_view excludeDomains = "exclude_domains";

void copyServer(const serverConfig& s, workerConfig& c) {
  c.ServerName = s.ServerName;
  c.WGPrivateKey = s.WGPrivateKey;
  c.WGAddress = s.WGAddress;
  c.WGServerPublicKey = s.WGServerPublicKey;
  c.AllowedIPs = s.AllowedIPs;
  c.DNS = s.DNS;
  c.MTU = s.MTU;
  c.RealityEndpoint = s.RealityEndpoint;
  c.RealityUUID = s.RealityUUID;
  c.RealityPublicKey = s.RealityPublicKey;
  c.RealityShortID = s.RealityShortID;
  c.RealityServerName = s.RealityServerName;
  c.RealityBridgePort = s.RealityBridgePort;
  c.HysteriaEndpoint = s.HysteriaEndpoint;
  c.HysteriaAuth = s.HysteriaAuth;
  c.HysteriaServerName = s.HysteriaServerName;
  c.HysteriaCertificateSHA256 = s.HysteriaCertificateSHA256;
  c.HysteriaSalamanderPassword = s.HysteriaSalamanderPassword;
  c.AmneziaWGEndpoint = s.AmneziaWGEndpoint;
  c.AmneziaWGAddress = s.AmneziaWGAddress;
  c.AmneziaWGServerPublicKey = s.AmneziaWGServerPublicKey;
  c.AmneziaWGMTU = s.AmneziaWGMTU;
  c.AmneziaWG = s.AmneziaWG;
  c.ResolverGateway = s.AccountResolverGateway;
  c.ResolverFingerprint = s.AccountResolverFingerprint;
  c.ResolverToken = s.AccountResolverToken;
}

}  // namespace

workerConfig buildWorkerConfig(std::string_view transport, const serverConfig& server,
                               const clientSettings& settings) {
  workerConfig c;
  // Exactly, case and blanks included: anything else excludes.
  std::string_view mode = settings.TrafficMode == onlyDomains ? onlyDomains : excludeDomains;
  trafficRuleLists rules = trafficPolicy(settings, mode);
  c.TrafficMode = std::string(mode);
  c.TrafficDomains = std::move(rules.domains);
  c.TrafficApplications = std::move(rules.applications);
  c.KillSwitch = settings.killSwitchEnabled();
  if (settings.LogDNSRoutes) {
    if (auto path = dnsRoutingLogPath(); path.ok()) c.DNSRoutingLogPath = *path;
  }
  c.RoutingRevision = settings.RoutingCatalogRevision;
  c.ProviderNetworkID = settings.ProviderNetworkID;
  copyServer(server, c);
  c.Transport = std::string(transport);
  c.UseReality = transport == protocolRealityDirect;
  return c;
}

std::vector<workerConfig> buildAlternates(std::string_view transport,
                                          const std::vector<serverConfig>& fallbackServers,
                                          std::string_view mode, bool automaticServerMode,
                                          const serverConfig& server,
                                          const clientSettings& settings) {
  std::vector<workerConfig> out;
  for (const std::string& t : protocolFallbackOrder(mode, server)) {
    if (t != transport) out.push_back(buildWorkerConfig(t, server, settings));
  }
  if (!automaticServerMode) return out;
  for (const serverConfig& fallback : fallbackServers) {
    for (const std::string& t : protocolFallbackOrder(mode, fallback)) {
      out.push_back(buildWorkerConfig(t, fallback, settings));
    }
  }
  return out;
}

int64_t initialCandidateCount(std::string_view transport,
                              const std::vector<workerConfig>& alternates, std::string_view mode,
                              bool automaticServerMode, const serverConfig& server) {
  if (automaticServerMode) return static_cast<int64_t>(alternates.size()) + 1;
  int64_t count = 1;
  for (const std::string& t : protocolFallbackOrder(mode, server)) {
    if (t != transport) ++count;
  }
  return count;
}

}  // namespace tessaline
