#include "vpn/client/cmd/tessaline/guard/scoped_transition_ops_windows.h"

#include "base/strings.h"
#include "vpn/client/cmd/tessaline/guard/scoped_transition_close_windows.h"
#include "vpn/client/cmd/tessaline/guard/scoped_transition_errors_windows.h"
#include "vpn/client/cmd/tessaline/routing/traffic_rules.h"

namespace tessaline {

bool needsScopedTransitionGuard(const workerConfig& cfg) {
  if (!cfg.KillSwitch) return false;
  const bool given = !cfg.TrafficDomains.empty() || !cfg.TrafficApplications.empty();
  auto domains = parseTrafficDomains(base::joinStrings(cfg.TrafficDomains, "\n"));
  auto apps = normalizeTrafficApplications(cfg.TrafficApplications);
  if (!domains.ok() || !apps.ok()) {
    if (given) return true;
  } else if (!domains->empty() || !apps->empty()) {
    return true;
  }
  return cfg.TrafficMode != "only_domains";
}

base::Error tearDownCandidateWithTransitionGuard(const std::function<base::Error()>& tearDown,
                                                 const scopedTransitionGuardPtr& guard) {
  if (!tearDown) return base::Error();
  if (guard && !isActive(guard)) return errScopedTransitionGuardInactive;
  return tearDown();
}

base::Error closeCandidateBeforeTransitionGuard(const std::function<base::Error()>& candidate,
                                                const std::function<base::Error()>& guardClose) {
  base::Error first = candidate ? candidate() : base::Error();
  base::Error second = guardClose ? guardClose() : base::Error();
  return base::join(first, second);
}

}  // namespace tessaline
