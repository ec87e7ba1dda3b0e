#include "vpn/client/cmd/tessaline/settings/settings_routing.h"

#include "vpn/client/cmd/tessaline/common/account_json.h"

namespace tessaline {

// ---- Traffic policy JSON ----
namespace {

// The traffic policy members in file order; the flag marks the older lists
// that are read but never written.
template <class S, class F>
void eachTrafficPolicyField(S& s, F&& f) {
  f("traffic_mode", s.TrafficMode, true);
  f("exclude_traffic_domains", s.ExcludeTrafficDomains, true);
  f("exclude_traffic_applications", s.ExcludeTrafficApplications, true);
  f("only_traffic_domains", s.OnlyTrafficDomains, true);
  f("only_traffic_applications", s.OnlyTrafficApplications, true);
  f("manual_exclude_traffic_domains", s.ManualExcludeTrafficDomains, true);
  f("manual_exclude_traffic_applications", s.ManualExcludeTrafficApplications, true);
  f("manual_only_traffic_domains", s.ManualOnlyTrafficDomains, true);
  f("manual_only_traffic_applications", s.ManualOnlyTrafficApplications, true);
  f("preset_exclude_traffic_domains", s.PresetExcludeTrafficDomains, true);
  f("preset_exclude_traffic_applications", s.PresetExcludeTrafficApplications, true);
  f("preset_only_traffic_domains", s.PresetOnlyTrafficDomains, true);
  f("preset_only_traffic_applications", s.PresetOnlyTrafficApplications, true);
  f("routing_policy_layers_version", s.RoutingPolicyLayersVersion, true);
  f("traffic_domains", s.TrafficDomains, false);
  f("traffic_applications", s.TrafficApplications, false);
}

}  // namespace

void writeTrafficPolicyJSON(const clientRoutingSettings& settings, nlohmann::ordered_json& doc) {
  eachTrafficPolicyField(settings, [&](const char* key, const auto& v, bool written) {
    using T = std::decay_t<decltype(v)>;
    if (!written) return;
    if constexpr (std::is_same_v<T, int64_t>) {
      if (v != 0) doc[key] = v;
    } else {
      if (!v.empty()) doc[key] = v;
    }
  });
}

base::Error readTrafficPolicyJSON(const nlohmann::json& doc, clientRoutingSettings& settings) {
  jsonFields in(doc, "settings");
  eachTrafficPolicyField(settings, [&](const char* key, auto& v, bool) { in.field(key, v); });
  return in.error();
}
// ---- end of traffic policy JSON ----

}  // namespace tessaline
