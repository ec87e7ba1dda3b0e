#include "vpn/client/cmd/tessaline/settings/settings_routing_rules.h"

#include <map>
#include <set>

#include "base/strings.h"
#include "vpn/client/cmd/tessaline/common/unicode_lower.h"

namespace tessaline {
namespace {

std::string trimmedCopy(std::string_view s) {
  return std::string(base::trimSpace(s));
}

bool isPresetMode(std::string_view m) {
  return m == kPresetModeOnlySelected || m == kPresetModeAllExcept;
}

}  // namespace

std::string normalizeTrafficMode(std::string_view mode) {
  return mode == "only_domains" ? "only_domains" : "exclude_domains";
}

std::vector<std::string> unionTrafficRulesOf(
    std::span<const std::vector<std::string>* const> lists) {
  std::map<std::string, std::string> byKey;  // byte order of the keys
  for (const std::vector<std::string>* list : lists) {
    for (const std::string& entry : *list) {
      std::string_view trimmed = base::trimSpace(entry);
      if (trimmed.empty()) continue;
      byKey.try_emplace(lowerUnicode(trimmed), trimmed);
    }
  }
  std::vector<std::string> out;
  out.reserve(byKey.size());
  for (auto& [key, entry] : byKey) out.push_back(std::move(entry));
  return out;
}

bool routingPolicyLayered(const clientRoutingSettings& s) {
  return s.RoutingPolicyLayersVersion > 0;
}

std::string effectiveTrafficMode(const clientRoutingSettings& s) {
  return normalizeTrafficMode(s.TrafficMode);
}

void rebuildEffectiveTrafficPolicies(clientRoutingSettings& s) {
  if (!routingPolicyLayered(s)) return;
  for (std::string_view mode : {"exclude_domains", "only_domains"}) {
    auto l = trafficListsOf(s, mode);
    *l.effectiveDomains = unionTrafficRules(*l.manualDomains, *l.presetDomains);
    *l.effectiveApplications = unionTrafficRules(*l.manualApplications, *l.presetApplications);
  }
}

void migrateTrafficPolicies(clientRoutingSettings& s) {
  if (s.TrafficDomains.empty() && s.TrafficApplications.empty()) return;
  auto l = trafficListsOf(s, effectiveTrafficMode(s));
  if (!l.effectiveDomains->empty() || !l.effectiveApplications->empty()) return;
  *l.effectiveDomains = s.TrafficDomains;
  *l.effectiveApplications = s.TrafficApplications;
}

std::string routingPresetSelectionToken(std::string_view presetMode, std::string_view id) {
  return trimmedCopy(presetMode) + kRoutingPresetTokenSeparator + trimmedCopy(id);
}

parsedRoutingPresetToken parseRoutingPresetSelectionToken(std::string_view token) {
  std::string_view t = base::trimSpace(token);
  size_t sep = t.find(kRoutingPresetTokenSeparator);
  if (sep == std::string_view::npos) return {};
  std::string mode = trimmedCopy(t.substr(0, sep));
  std::string id = trimmedCopy(t.substr(sep + 1));
  if (id.empty() || !isPresetMode(mode)) return {};
  return {std::move(mode), std::move(id), true};
}

std::vector<std::string> normalizeRoutingPresetSelectionTokens(
    const std::vector<std::string>& tokens) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& t : tokens) {
    parsedRoutingPresetToken p = parseRoutingPresetSelectionToken(t);
    if (!p.ok) continue;
    std::string token = routingPresetSelectionToken(p.mode, p.id);
    if (seen.insert(lowerUnicode(token)).second) out.push_back(std::move(token));
  }
  return out;
}

void migrateRoutingPresetSelection(clientRoutingSettings& s) {
  std::vector<std::string> ids = s.RoutingPresetIDs;
  if (ids.empty() && !base::trimSpace(s.RoutingPresetID).empty()) ids = {s.RoutingPresetID};
  std::vector<std::string> kept;
  std::set<std::string> seen;
  for (const std::string& raw : ids) {
    std::string id = trimmedCopy(raw);
    if (id.empty() || !seen.insert(lowerUnicode(id)).second) continue;
    kept.push_back(std::move(id));
  }
  s.RoutingPresetIDs = std::move(kept);
  s.RoutingPresetID.clear();
  s.RoutingPresetSelections = normalizeRoutingPresetSelectionTokens(s.RoutingPresetSelections);
  if (!s.RoutingPresetSelections.empty() && s.RoutingPresetSelectionVersion < 2) {
    s.RoutingPresetSelectionVersion = 2;
  }
}

bool routingPolicyLayersEqual(const clientRoutingSettings& a, const clientRoutingSettings& b) {
  if (a.RoutingPolicyLayersVersion <= 0 || b.RoutingPolicyLayersVersion <= 0) return true;
  return a.RoutingPolicyLayersVersion == b.RoutingPolicyLayersVersion &&
         a.ManualExcludeTrafficDomains == b.ManualExcludeTrafficDomains &&
         a.ManualExcludeTrafficApplications == b.ManualExcludeTrafficApplications &&
         a.ManualOnlyTrafficDomains == b.ManualOnlyTrafficDomains &&
         a.ManualOnlyTrafficApplications == b.ManualOnlyTrafficApplications &&
         a.PresetExcludeTrafficDomains == b.PresetExcludeTrafficDomains &&
         a.PresetExcludeTrafficApplications == b.PresetExcludeTrafficApplications &&
         a.PresetOnlyTrafficDomains == b.PresetOnlyTrafficDomains &&
         a.PresetOnlyTrafficApplications == b.PresetOnlyTrafficApplications;
}

bool routingSettingsEqual(const clientRoutingSettings& a0, const clientRoutingSettings& b0) {
  clientRoutingSettings a = a0, b = b0;
  for (clientRoutingSettings* s : {&a, &b}) {
    migrateRoutingPresetSelection(*s);
    migrateTrafficPolicies(*s);
  }
  return effectiveTrafficMode(a) == effectiveTrafficMode(b) &&
         a.ExcludeTrafficDomains == b.ExcludeTrafficDomains &&
         a.ExcludeTrafficApplications == b.ExcludeTrafficApplications &&
         a.OnlyTrafficDomains == b.OnlyTrafficDomains &&
         a.OnlyTrafficApplications == b.OnlyTrafficApplications && routingPolicyLayersEqual(a, b) &&
         a.RoutingPresetIDs == b.RoutingPresetIDs &&
         a.RoutingPresetSelections == b.RoutingPresetSelections &&
         a.RoutingPresetSelectionVersion == b.RoutingPresetSelectionVersion &&
         base::trimSpace(a.RoutingCatalogRevision) == base::trimSpace(b.RoutingCatalogRevision);
}

}  // namespace tessaline
