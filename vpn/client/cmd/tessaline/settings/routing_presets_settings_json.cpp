#include <type_traits>

#include "vpn/client/cmd/tessaline/common/account_json.h"
#include "vpn/client/cmd/tessaline/settings/settings_routing.h"

namespace tessaline {
namespace {

// The selection members in file order.
template <class S, class F>
void eachSelectionField(S& s, F&& f) {
  f("routing_preset_ids", s.RoutingPresetIDs);
  f("routing_preset_id", s.RoutingPresetID);
  f("routing_preset_selections", s.RoutingPresetSelections);
  f("routing_preset_selection_version", s.RoutingPresetSelectionVersion);
  f("routing_catalog_revision", s.RoutingCatalogRevision);
}

}  // namespace

void writeRoutingPresetSelectionJSON(const clientRoutingSettings& settings,
                                     nlohmann::ordered_json& doc) {
  eachSelectionField(settings, [&](const char* key, const auto& v) {
    using T = std::decay_t<decltype(v)>;
    if constexpr (std::is_same_v<T, int64_t>) {
      if (v != 0) doc[key] = v;
    } else {
      if (!v.empty()) doc[key] = v;
    }
  });
}

base::Error readRoutingPresetSelectionJSON(const nlohmann::json& doc,
                                           clientRoutingSettings& settings) {
  jsonFields in(doc, "settings");
  eachSelectionField(settings, [&](const char* key, auto& v) { in.field(key, v); });
  return in.error();
}

}  // namespace tessaline
