// The routing part of the settings record: the layered traffic policy and
// the routing preset selections, with their JSON members in settings.json.
// Decoding follows Go's rules (null is absent, a wrong type fails, unknown
// keys are ignored); every empty value is left out when writing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <type_traits>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace tessaline {

struct clientRoutingSettings {
  // ---- Traffic policy (traffic_policy.h) ----
  std::string TrafficMode;                               // "traffic_mode"
  std::vector<std::string> ExcludeTrafficDomains;        // "exclude_traffic_domains"
  std::vector<std::string> ExcludeTrafficApplications;   // "exclude_traffic_applications"
  std::vector<std::string> OnlyTrafficDomains;           // "only_traffic_domains"
  std::vector<std::string> OnlyTrafficApplications;      // "only_traffic_applications"
  std::vector<std::string> ManualExcludeTrafficDomains;  // "manual_exclude_traffic_domains"
  std::vector<std::string>
      ManualExcludeTrafficApplications;                    // "manual_exclude_traffic_applications"
  std::vector<std::string> ManualOnlyTrafficDomains;       // "manual_only_traffic_domains"
  std::vector<std::string> ManualOnlyTrafficApplications;  // "manual_only_traffic_applications"
  std::vector<std::string> PresetExcludeTrafficDomains;    // "preset_exclude_traffic_domains"
  std::vector<std::string>
      PresetExcludeTrafficApplications;                    // "preset_exclude_traffic_applications"
  std::vector<std::string> PresetOnlyTrafficDomains;       // "preset_only_traffic_domains"
  std::vector<std::string> PresetOnlyTrafficApplications;  // "preset_only_traffic_applications"
  // 0 or below: legacy record (effective lists only); above 0: layered.
  int64_t RoutingPolicyLayersVersion = 0;  // "routing_policy_layers_version"
  // Older single-mode lists: read on load, never written.
  std::vector<std::string> TrafficDomains;       // "traffic_domains"
  std::vector<std::string> TrafficApplications;  // "traffic_applications"
  // ---- end of traffic policy ----

  // ---- Routing preset selections (routing_presets_selection.h) ----
  // Ids of the presets selected in any mode, in catalogue order; the
  // selection itself only while the version is below 2 and no token is stored.
  std::vector<std::string> RoutingPresetIDs;  // "routing_preset_ids"
  // Single id of the oldest layout, folded into RoutingPresetIDs on load and save.
  std::string RoutingPresetID;  // "routing_preset_id"
  // "mode\x1Fid" tokens; authoritative when not empty or when the version is 2+.
  std::vector<std::string> RoutingPresetSelections;  // "routing_preset_selections"
  int64_t RoutingPresetSelectionVersion = 0;         // "routing_preset_selection_version"
  // Trimmed revision of the catalogue the preset layers were generated from.
  std::string RoutingCatalogRevision;  // "routing_catalog_revision"
  // ---- end of routing preset selections ----

  friend bool operator==(const clientRoutingSettings&, const clientRoutingSettings&) = default;
};

// ---- Traffic policy JSON (settings_routing.cpp) ----
// Adds the non-empty traffic policy members; the legacy lists are never written.
void writeTrafficPolicyJSON(const clientRoutingSettings& settings, nlohmann::ordered_json& doc);
// Reads the traffic policy members of a settings object into settings.
base::Error readTrafficPolicyJSON(const nlohmann::json& doc, clientRoutingSettings& settings);
// ---- end of traffic policy JSON ----

// ---- Routing preset selection JSON (routing_presets_settings_json.cpp) ----
// Adds the non-empty selection members in file order.
void writeRoutingPresetSelectionJSON(const clientRoutingSettings& settings,
                                     nlohmann::ordered_json& doc);
// Reads the selection members of a settings object into settings.
base::Error readRoutingPresetSelectionJSON(const nlohmann::json& doc,
                                           clientRoutingSettings& settings);
// ---- end of routing preset selection JSON ----

}  // namespace tessaline
