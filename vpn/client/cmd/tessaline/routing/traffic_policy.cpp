#include "vpn/client/cmd/tessaline/routing/traffic_policy.h"

#include <type_traits>

#include "base/format.h"

namespace tessaline {
namespace {

using ruleList = std::vector<std::string>;

// The six lists of one mode, writable or not as the record is.
template <class L>
struct modeLists {
  L* effectiveDomains;
  L* effectiveApplications;
  L* manualDomains;
  L* manualApplications;
  L* presetDomains;
  L* presetApplications;
};

template <class S, class L = std::conditional_t<std::is_const_v<S>, const ruleList, ruleList>>
modeLists<L> listsOf(S& s, std::string_view mode) {
  if (normalizeTrafficMode(mode) == "only_domains") {
    return {&s.OnlyTrafficDomains,       &s.OnlyTrafficApplications,
            &s.ManualOnlyTrafficDomains, &s.ManualOnlyTrafficApplications,
            &s.PresetOnlyTrafficDomains, &s.PresetOnlyTrafficApplications};
  }
  return {&s.ExcludeTrafficDomains,       &s.ExcludeTrafficApplications,
          &s.ManualExcludeTrafficDomains, &s.ManualExcludeTrafficApplications,
          &s.PresetExcludeTrafficDomains, &s.PresetExcludeTrafficApplications};
}

}  // namespace

bool routingPolicyLayered(const clientRoutingSettings& s) {
  return s.RoutingPolicyLayersVersion > 0;
}

std::string effectiveTrafficMode(const clientRoutingSettings& s) {
  return normalizeTrafficMode(s.TrafficMode);
}

trafficRuleLists manualTrafficPolicy(const clientRoutingSettings& s, std::string_view mode) {
  auto l = listsOf(s, mode);
  if (routingPolicyLayered(s)) return {*l.manualDomains, *l.manualApplications};
  return {*l.effectiveDomains, *l.effectiveApplications};
}

trafficRuleLists presetTrafficPolicy(const clientRoutingSettings& s, std::string_view mode) {
  if (!routingPolicyLayered(s)) return {};
  auto l = listsOf(s, mode);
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
  auto l = listsOf(s, mode);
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

void rebuildEffectiveTrafficPolicies(clientRoutingSettings& s) {
  if (!routingPolicyLayered(s)) return;
  for (std::string_view mode : {"exclude_domains", "only_domains"}) {
    auto l = listsOf(s, mode);
    *l.effectiveDomains = unionTrafficRules(*l.manualDomains, *l.presetDomains);
    *l.effectiveApplications = unionTrafficRules(*l.manualApplications, *l.presetApplications);
  }
}

void migrateTrafficPolicies(clientRoutingSettings& s) {
  if (s.TrafficDomains.empty() && s.TrafficApplications.empty()) return;
  auto l = listsOf(s, effectiveTrafficMode(s));
  if (!l.effectiveDomains->empty() || !l.effectiveApplications->empty()) return;
  *l.effectiveDomains = s.TrafficDomains;
  *l.effectiveApplications = s.TrafficApplications;
}

}  // namespace tessaline
