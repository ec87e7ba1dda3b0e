// The normal form of a record's routing part, which the store restores on
// every load and save: the older single-mode lists carried into the current
// mode, the effective lists rebuilt as the union of their layers, the preset
// ids and selection tokens cleaned. The routing code builds on these rules;
// they need nothing of it, so the store calls them directly.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "vpn/client/cmd/tessaline/settings/settings_routing.h"

namespace tessaline {

// "only_domains" for exactly that text; "exclude_domains" for any other.
std::string normalizeTrafficMode(std::string_view mode);

// Trimmed, non-blank entries of the lists in order, the first spelling of
// each case-insensitive key kept, sorted by the lower-case keys.
std::vector<std::string> unionTrafficRulesOf(
    std::span<const std::vector<std::string>* const> lists);
template <class... Lists>
std::vector<std::string> unionTrafficRules(const Lists&... lists) {
  std::array<const std::vector<std::string>*, sizeof...(Lists)> all{&lists...};
  return unionTrafficRulesOf(all);
}

// The six lists of one traffic mode, writable or not as the record is.
template <class L>
struct trafficModeLists {
  L* effectiveDomains;
  L* effectiveApplications;
  L* manualDomains;
  L* manualApplications;
  L* presetDomains;
  L* presetApplications;
};

template <class S, class L = std::conditional_t<std::is_const_v<S>, const std::vector<std::string>,
                                                std::vector<std::string>>>
trafficModeLists<L> trafficListsOf(S& s, std::string_view mode) {
  if (normalizeTrafficMode(mode) == "only_domains") {
    return {&s.OnlyTrafficDomains,       &s.OnlyTrafficApplications,
            &s.ManualOnlyTrafficDomains, &s.ManualOnlyTrafficApplications,
            &s.PresetOnlyTrafficDomains, &s.PresetOnlyTrafficApplications};
  }
  return {&s.ExcludeTrafficDomains,       &s.ExcludeTrafficApplications,
          &s.ManualExcludeTrafficDomains, &s.ManualExcludeTrafficApplications,
          &s.PresetExcludeTrafficDomains, &s.PresetExcludeTrafficApplications};
}

bool routingPolicyLayered(const clientRoutingSettings& s);
// normalizeTrafficMode of the record's TrafficMode.
std::string effectiveTrafficMode(const clientRoutingSettings& s);
// In a layered record each effective list becomes the union of its layers.
void rebuildEffectiveTrafficPolicies(clientRoutingSettings& s);
// The older single-mode lists fill the effective lists of the current mode
// when both of those are empty.
void migrateTrafficPolicies(clientRoutingSettings& s);

inline constexpr std::string_view kPresetModeOnlySelected = "only_selected";
inline constexpr std::string_view kPresetModeAllExcept = "all_except";
inline constexpr char kRoutingPresetTokenSeparator = '\x1f';

std::string routingPresetSelectionToken(std::string_view presetMode, std::string_view id);

struct parsedRoutingPresetToken {
  std::string mode;
  std::string id;
  bool ok = false;
};
parsedRoutingPresetToken parseRoutingPresetSelectionToken(std::string_view token);

// Well-formed tokens rebuilt from their trimmed parts, repeats (any letter
// case) and malformed entries dropped; no catalogue consulted.
std::vector<std::string> normalizeRoutingPresetSelectionTokens(
    const std::vector<std::string>& tokens);

// Folds the single id into the id list, cleans the ids and tokens, and
// raises the version to 2 when tokens remain (every load and save).
void migrateRoutingPresetSelection(clientRoutingSettings& settings);

// Equality of the routing parts once both are in normal form (ordered,
// exact list comparison): the store's compare-and-save.
bool routingSettingsEqual(const clientRoutingSettings& a, const clientRoutingSettings& b);
// Layers count only when both records are layered.
bool routingPolicyLayersEqual(const clientRoutingSettings& a, const clientRoutingSettings& b);

}  // namespace tessaline
