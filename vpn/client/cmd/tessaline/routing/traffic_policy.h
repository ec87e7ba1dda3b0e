// The layered split-tunnelling policy of the settings record: per traffic
// mode the user's own rules (manual layer) and the chosen routing presets'
// rules (preset layer), whose union is the effective list the worker gets.
// Not synchronised: each call works on a record one thread owns.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vpn/client/cmd/tessaline/routing/traffic_rules.h"
#include "vpn/client/cmd/tessaline/settings/settings_routing.h"
#include "vpn/client/cmd/tessaline/settings/settings_routing_rules.h"

namespace tessaline {

struct trafficRuleLists {
  std::vector<std::string> domains;
  std::vector<std::string> applications;

  friend bool operator==(const trafficRuleLists&, const trafficRuleLists&) = default;
};

// The rules of a mode as the worker receives them: in a layered record the
// union of both layers, in a legacy record copies of the stored lists.
trafficRuleLists trafficPolicy(const clientRoutingSettings& s, std::string_view mode);
// The manual layer (layered) or copies of the effective lists (legacy).
trafficRuleLists manualTrafficPolicy(const clientRoutingSettings& s, std::string_view mode);
// The preset layer (layered); nothing in a legacy record.
trafficRuleLists presetTrafficPolicy(const clientRoutingSettings& s, std::string_view mode);

// "Полный", "Кроме выбранных (n)" or "Только выбранные (n)", then
// " · Kill Switch" when the kill switch is on.
std::string protectionLabel(const clientRoutingSettings& s, bool killSwitchEnabled);

void setManualTrafficPolicy(clientRoutingSettings& s, std::string_view mode,
                            const std::vector<std::string>& domains,
                            const std::vector<std::string>& applications);
void setPresetTrafficPolicy(clientRoutingSettings& s, std::string_view mode,
                            const std::vector<std::string>& domains,
                            const std::vector<std::string>& applications);
// A legacy record becomes layered with its effective lists as the manual
// layers, so no user rule is lost.
void ensureRoutingPolicyLayersForManualEdit(clientRoutingSettings& s);

}  // namespace tessaline
