#include "vpn/client/cmd/tessaline/tunnel/traffic_policy_prepare_windows.h"

#include <utility>

#include "base/format.h"
#include "base/strings.h"
#include "vpn/client/cmd/tessaline/diag/diagnostic_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/default_routes_windows.h"
#include "vpn/client/cmd/tessaline/routing/traffic_name_resolution.h"
#include "vpn/client/cmd/tessaline/routing/traffic_rules.h"

namespace tessaline {
namespace {

// The network the lookups of this policy belong to: the physical default
// route as its interface and gateway, empty without one.
std::string physicalNetworkIdentity() {
  auto route = getDefaultRoute();
  if (!route.ok() || !route->nextHop.isValid()) return "";
  return base::sprintf("%d@%s", route->luid, route->nextHop.String());
}

}  // namespace

base::Result<trafficPolicy> prepareTrafficPolicy(const workerConfig& cfg) {
  trafficPolicy p;
  p.mode = normalizeTrafficMode(cfg.TrafficMode);
  auto domains = parseTrafficDomains(base::joinStrings(cfg.TrafficDomains, "\n"));
  if (!domains.ok()) return domains.error();
  auto apps = normalizeTrafficApplications(cfg.TrafficApplications);
  if (!apps.ok()) return apps.error();
  if (p.mode == "only_domains" && domains->empty() && apps->empty())
    return base::newError("для режима «только выбранные сайты и программы» список пуст");
  if (!domains->empty()) {
    // Name answers of another network, provider or rule revision never serve
    // this one.
    activateTrafficDNSCacheScope(trafficDNSCacheScope(p.mode, {}, physicalNetworkIdentity(),
                                                      cfg.ProviderNetworkID, cfg.RoutingRevision));
    diagnosticLogf(
        "routing DNS pre-resolution skipped; traffic_mode=%s domains=%d "
        "reason=domain_identity_must_not_be_replaced_by_shared_CDN_IP",
        p.mode, static_cast<uint64_t>(domains->size()));
  }
  p.domains = std::move(*domains);
  p.applications = std::move(*apps);
  return p;
}

}  // namespace tessaline
