#include "vpn/client/cmd/tessaline/routing/traffic_policy.h"

#include "base/format.h"

namespace tessaline {
namespace {

using ruleList = std::vector<std::string>;

}  // namespace

trafficRuleLists manualTrafficPolicy(const clientRoutingSettings& s, std::string_view mode) {
  auto l = trafficListsOf(s, mode);
  if (routingPolicyLayered(s)) return {*l.manualDomains, *l.manualApplications};
  return {*l.effectiveDomains, *l.effectiveApplications};
}

trafficRuleLists presetTrafficPolicy(const clientRoutingSettings& s, std::string_view mode) {
  if (!routingPolicyLayered(s)) return {};
  auto l = trafficListsOf(s, mode);
  return {*l.presetDomains, *l.presetApplications};
}

trafficRuleLists trafficPolicy(const clientRoutingSettings& s, std::string_view mode) {
  trafficRuleLists manual = manualTrafficPolicy(s, mode);
  if (!routingPolicyLayered(s)) return manual;
  trafficRuleLists preset = presetTrafficPolicy(s, mode);
  return {unionTrafficRules(manual.domains, preset.domains),
          unionTrafficRules(manual.applications, preset.applications)};
}

std::string protectionLabel(const clientRoutingSettings& s, bool killSwitchEnabled) {
  std::string mode = effectiveTrafficMode(s);
  trafficRuleLists rules = trafficPolicy(s, mode);
  size_t n = rules.domains.size() + rules.applications.size();
  std::string label;
  if (mode == "only_domains") {
    label = base::sprintf("Только выбранные (%d)", n);
  } else if (n == 0) {
    label = "Полный";
  } else {
    label = base::sprintf("Кроме выбранных (%d)", n);
  }
  if (killSwitchEnabled) label += " · Kill Switch";
  return label;
}

namespace {

void setTrafficPolicyLayer(clientRoutingSettings& s, std::string_view mode, bool preset,
                           const ruleList& domains, const ruleList& applications) {
  ensureRoutingPolicyLayersForManualEdit(s);
  auto l = trafficListsOf(s, mode);
  // Copy first: the caller may pass lists of this very record.
  ruleList d = domains, a = applications;
  *(preset ? l.presetDomains : l.manualDomains) = std::move(d);
  *(preset ? l.presetApplications : l.manualApplications) = std::move(a);
  rebuildEffectiveTrafficPolicies(s);
}

}  // namespace

void setManualTrafficPolicy(clientRoutingSettings& s, std::string_view mode,
                            const std::vector<std::string>& domains,
                            const std::vector<std::string>& applications) {
  setTrafficPolicyLayer(s, mode, false, domains, applications);
}

void setPresetTrafficPolicy(clientRoutingSettings& s, std::string_view mode,
                            const std::vector<std::string>& domains,
                            const std::vector<std::string>& applications) {
  setTrafficPolicyLayer(s, mode, true, domains, applications);
}

void ensureRoutingPolicyLayersForManualEdit(clientRoutingSettings& s) {
  if (routingPolicyLayered(s)) return;
  s.ManualExcludeTrafficDomains = s.ExcludeTrafficDomains;
  s.ManualExcludeTrafficApplications = s.ExcludeTrafficApplications;
  s.ManualOnlyTrafficDomains = s.OnlyTrafficDomains;
  s.ManualOnlyTrafficApplications = s.OnlyTrafficApplications;
  s.PresetExcludeTrafficDomains.clear();
  s.PresetExcludeTrafficApplications.clear();
  s.PresetOnlyTrafficDomains.clear();
  s.PresetOnlyTrafficApplications.clear();
  s.RoutingPolicyLayersVersion = 1;
  rebuildEffectiveTrafficPolicies(s);
}

}  // namespace tessaline
