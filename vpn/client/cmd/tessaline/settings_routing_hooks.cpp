#include "vpn/client/cmd/tessaline/settings_routing_hooks.h"

#include <cctype>
#include <set>

#include "base/strings.h"
#include "vpn/client/cmd/tessaline/traffic_policy.h"

namespace tessaline {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

void settingsMigrateTrafficPolicies(clientSettings& s) {
  migrateTrafficPolicies(static_cast<clientRoutingSettings&>(s));
}

void settingsRebuildEffectivePolicies(clientSettings& s) {
  rebuildEffectiveTrafficPolicies(static_cast<clientRoutingSettings&>(s));
}

// Until the routing code provides its own: a mode "only_selected" or
// "all_except", the unit separator and a non-empty id, both trimmed;
// repeats in any letter case dropped, order kept.
std::vector<std::string> settingsNormalizeSelectionTokens(const std::vector<std::string>& tokens) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& t : tokens) {
    size_t sep = t.find('\x1f');
    if (sep == std::string::npos) continue;
    std::string mode(base::trimSpace(std::string_view(t).substr(0, sep)));
    std::string id(base::trimSpace(std::string_view(t).substr(sep + 1)));
    if ((mode != "only_selected" && mode != "all_except") || id.empty()) continue;
    std::string token = mode + '\x1f' + id;
    if (seen.insert(lower(token)).second) out.push_back(token);
  }
  return out;
}

// Until the routing code provides its own: after the selection and list
// migrations on copies, the effective mode, the effective lists and layers,
// the selections and the trimmed catalogue revision.
bool settingsRoutingEqual(const clientSettings& a0, const clientSettings& b0) {
  clientSettings a = a0, b = b0;
  for (clientSettings* s : {&a, &b}) {
    s->migrateRoutingPresetSelection();
    settingsMigrateTrafficPolicies(*s);
  }
  return a.effectiveTrafficMode() == b.effectiveTrafficMode() &&
         a.ExcludeTrafficDomains == b.ExcludeTrafficDomains &&
         a.ExcludeTrafficApplications == b.ExcludeTrafficApplications &&
         a.OnlyTrafficDomains == b.OnlyTrafficDomains &&
         a.OnlyTrafficApplications == b.OnlyTrafficApplications &&
         a.ManualExcludeTrafficDomains == b.ManualExcludeTrafficDomains &&
         a.ManualExcludeTrafficApplications == b.ManualExcludeTrafficApplications &&
         a.ManualOnlyTrafficDomains == b.ManualOnlyTrafficDomains &&
         a.ManualOnlyTrafficApplications == b.ManualOnlyTrafficApplications &&
         a.PresetExcludeTrafficDomains == b.PresetExcludeTrafficDomains &&
         a.PresetExcludeTrafficApplications == b.PresetExcludeTrafficApplications &&
         a.PresetOnlyTrafficDomains == b.PresetOnlyTrafficDomains &&
         a.PresetOnlyTrafficApplications == b.PresetOnlyTrafficApplications &&
         a.RoutingPolicyLayersVersion == b.RoutingPolicyLayersVersion &&
         a.RoutingPresetIDs == b.RoutingPresetIDs &&
         a.RoutingPresetSelections == b.RoutingPresetSelections &&
         a.RoutingPresetSelectionVersion == b.RoutingPresetSelectionVersion &&
         base::trimSpace(a.RoutingCatalogRevision) == base::trimSpace(b.RoutingCatalogRevision);
}

}  // namespace tessaline
