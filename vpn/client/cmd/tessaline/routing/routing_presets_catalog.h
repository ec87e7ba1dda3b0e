// The routing preset catalogue the account service publishes: the record as
// the service sends it and the cache keeps it, the validation every
// catalogue passes before anything else touches it, and the small pure
// functions on it (availability, identity, content digest, lookup by id).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "vpn/client/cmd/tessaline/routing/routing_presets_time.h"
#include "vpn/client/cmd/tessaline/settings/settings_routing_rules.h"

namespace tessaline {

// "only_selected" feeds "only_domains"; every other mode "exclude_domains".
std::string trafficModeForRoutingPresetMode(std::string_view presetMode);

struct routingPreset {
  std::string ID;                                // "id"
  std::string Name;                              // "name"
  std::vector<std::string> Modes;                // "modes", left out when empty
  std::string Mode;                              // "mode": the single mode of older catalogues
  std::vector<std::string> Domains;              // "domains"
  std::vector<std::string> WindowsApplications;  // "windows_applications", left out when empty
  std::vector<std::string> AndroidPackages;      // "android_packages", left out when empty
  bool Enabled = false;                          // "enabled": carried through, never read
  int64_t SortOrder = 0;                         // "sort_order", left out when 0
  presetTime UpdatedAt;                          // "updated_at"
  // The object had a "modes" key (any value, null included). Not serialised.
  bool modesPresent = false;

  // Modes, else the trimmed legacy Mode alone, else nothing.
  std::vector<std::string> routingModes() const;
  bool supportsMode(std::string_view presetMode) const;

  friend bool operator==(const routingPreset&, const routingPreset&) = default;
};

struct routingPresetCatalog {
  std::string Revision;                // "revision"
  std::string ETag;                    // "etag", left out when empty
  std::vector<routingPreset> Presets;  // "presets"
  presetTime ValidatedAt;              // "validated_at": zero means never confirmed

  friend bool operator==(const routingPresetCatalog&, const routingPresetCatalog&) = default;
};

// Decoding with Go's rules: null is absent, a wrong type fails, unknown keys
// are ignored, a key matches exactly or else without regard to case.
base::Error unmarshalRoutingPreset(const nlohmann::json& doc, routingPreset& out);
base::Result<routingPresetCatalog> decodeRoutingPresetCatalog(std::string_view text);
nlohmann::ordered_json routingPresetToJSON(const routingPreset& preset);
nlohmann::ordered_json routingPresetCatalogToJSON(const routingPresetCatalog& catalog);
// Two-space indented JSON, keys in record order.
std::string encodeRoutingPresetCatalog(const routingPresetCatalog& catalog);

// The validated, normalised copy of the list or the first failure; the
// input is not changed and nothing partial is returned.
base::Result<std::vector<routingPreset>> validateRoutingPresets(
    const std::vector<routingPreset>& presets);
base::Result<routingPreset> normalizeRoutingPresetModes(const routingPreset& preset);
base::Result<std::vector<std::string>> normalizeRoutingPresetDomains(
    const std::vector<std::string>& domains);
base::Result<std::vector<std::string>> normalizeRoutingPresetAndroidPackages(
    const std::vector<std::string>& ids);

bool routingPresetCatalogAvailable(const routingPresetCatalog& catalog);
// "revision:<trimmed revision>", else "etag:<trimmed etag>".
std::string routingPresetCatalogIdentity(const routingPresetCatalog& catalog);
// SHA-256 (lower-case hex) of the presets with normalised modes; revision,
// entity tag and validation time take no part.
std::string routingPresetCatalogContent(const routingPresetCatalog& catalog);
// First preset whose ID equals the trimmed id without regard to case.
std::optional<routingPreset> routingPresetByID(std::string_view id,
                                               const routingPresetCatalog& catalog);

// Lower-case form used for every case-insensitive comparison of ids,
// names and rules.
std::string presetLower(std::string_view s);

}  // namespace tessaline
