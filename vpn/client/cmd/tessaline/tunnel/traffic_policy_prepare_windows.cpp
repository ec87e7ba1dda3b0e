#include "vpn/client/cmd/tessaline/tunnel/traffic_policy_prepare_windows.h"

#include <utility>

#include "base/strings.h"
#include "vpn/client/cmd/tessaline/diag/diagnostic_windows.h"
#include "vpn/client/cmd/tessaline/routing/traffic_rules.h"

namespace tessaline {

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
