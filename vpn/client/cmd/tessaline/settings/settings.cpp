#include "vpn/client/cmd/tessaline/settings/settings.h"

#include <cctype>
#include <filesystem>
#include <set>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/strings.h"
#include "vpn/client/cmd/tessaline/common/account_json.h"
#include "vpn/client/cmd/tessaline/common/appdata.h"
#include "vpn/client/cmd/tessaline/common/local_files.h"
#include "vpn/client/cmd/tessaline/common/server_config.h"
#include "vpn/client/cmd/tessaline/common/unicode_lower.h"
#include "vpn/client/cmd/tessaline/diag/dns_routing_log_windows.h"
#include "vpn/client/cmd/tessaline/settings/settings_routing_rules.h"

namespace tessaline {
namespace {

// The store's own fields in file order, for both directions; the routing
// members that follow them are encoded and decoded by the routing code.
template <class F>
void eachField(clientSettings& s, F&& f) {
  f("gateway", s.Gateway);
  f("gateways", s.Gateways);
  f("protocol_mode", s.ProtocolMode);
  f("prefer_reality", s.PreferReality);
  f("kill_switch", s.KillSwitch);
  f("autostart", s.AutoStart);
  f("start_minimized", s.StartMinimized);
  f("close_to_tray", s.CloseToTray);
  f("show_additional_info", s.ShowAdditionalInfo);
  f("show_external_ip", s.ShowExternalIP);
  f("show_provider_ip", s.ShowProviderIP);
  f("show_session_time", s.ShowSessionTime);
  f("show_server", s.ShowServer);
  f("show_location", s.ShowLocation);
  f("theme", s.Theme);
  f("log_dns_routes", s.LogDNSRoutes);
}

struct encoder {
  nlohmann::ordered_json& doc;
  void operator()(const char* key, const std::string& v) {
    if (!v.empty()) doc[key] = v;
  }
  void operator()(const char* key, const std::vector<std::string>& v) {
    if (!v.empty()) doc[key] = v;
  }
  void operator()(const char* key, bool v) {
    if (v) doc[key] = true;
  }
  void operator()(const char* key, const std::optional<bool>& v) {
    if (v) doc[key] = *v;
  }
  void operator()(const char* key, int64_t v) {
    if (v != 0) doc[key] = v;
  }
};

struct decoder {
  jsonFields& in;
  void operator()(const char* key, std::string& v) { in.text(key, v); }
  void operator()(const char* key, std::vector<std::string>& v) { in.texts(key, v); }
  void operator()(const char* key, bool& v) { in.flag(key, v); }
  void operator()(const char* key, std::optional<bool>& v) {
    const nlohmann::json* m = in.member(key);
    if (!m) return;
    if (!m->is_boolean()) {
      in.fail(base::errorf("settings: field %q: want bool", std::string(key)));
      return;
    }
    v = m->get<bool>();
  }
  void operator()(const char* key, int64_t& v) { in.integer(key, v); }
};

void migrateOnLoad(clientSettings& s) {
  s.migrateRoutingPresetSelection();
  migrateTrafficPolicies(s);
  rebuildEffectiveTrafficPolicies(s);
}

}  // namespace

std::string clientSettings::effectiveProtocolMode() const {
  if (!ProtocolMode.empty()) return normalizeProtocolMode(ProtocolMode);
  if (PreferReality) return "reality_direct";
  return "auto";
}

std::string clientSettings::effectiveTrafficMode() const {
  return tessaline::effectiveTrafficMode(*this);
}

std::vector<std::string> clientSettings::gatewayList() const {
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto add = [&](std::string_view g) {
    std::string t(base::trimSpace(g));
    if (t.empty() || !seen.insert(lowerUnicode(t)).second) return;
    out.push_back(t);
  };
  add(Gateway);
  for (const auto& g : Gateways) add(g);
  return out;
}

void clientSettings::migrateRoutingPresetSelection() {
  tessaline::migrateRoutingPresetSelection(*this);
}

bool operator==(const clientSettings& a, const clientSettings& b) {
  // The encoding leaves out the older lists, so the routing part is compared
  // field by field.
  return static_cast<const clientRoutingSettings&>(a) ==
             static_cast<const clientRoutingSettings&>(b) &&
         encodeClientSettings(a) == encodeClientSettings(b) &&
         a.ProviderNetworkID == b.ProviderNetworkID;
}

std::string normalizeThemeMode(std::string_view theme) {
  std::string t = base::toLowerASCII(base::trimSpace(theme));
  return t == "dark" || t == "light" ? t : "system";
}

std::mutex& settingsMu() {
  static std::mutex mu;
  return mu;
}

const base::Error& errRoutingPresetCatalogueChanged() {
  static const base::Error err =
      base::newError("routing preset catalogue changed while settings were open");
  return err;
}

base::Result<std::string> settingsPath() {
  auto dir = appDataDir();
  if (!dir.ok()) return dir.error();
  return (std::filesystem::path(*dir) / "settings.json").string();
}

std::string encodeClientSettings(const clientSettings& settings) {
  clientSettings copy = settings;
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  eachField(copy, encoder{doc});
  writeTrafficPolicyJSON(settings, doc);
  writeRoutingPresetSelectionJSON(settings, doc);
  // Bytes that are no UTF-8 become U+FFFD instead of an exception: record
  // comparisons encode too, and they must not throw.
  return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

base::Result<clientSettings> decodeClientSettings(std::string_view text) {
  auto doc = parseJSONDocument(text, jsonTrailing::refused);
  if (!doc.ok()) return doc.error();
  if (!doc->is_object() && !doc->is_null()) return base::newError("settings: not a JSON object");
  clientSettings s;
  jsonFields in(*doc, "settings");
  eachField(s, decoder{in});
  if (in.error()) return in.error();
  if (base::Error err = readTrafficPolicyJSON(*doc, s)) return err;
  if (base::Error err = readRoutingPresetSelectionJSON(*doc, s)) return err;
  return s;
}

loadedSettings loadClientSettingsUnlocked() {
  auto path = settingsPath();
  if (!path.ok()) return {};
  auto text = readWholeFile(*path);
  if (!text.ok()) return {};
  auto decoded = decodeClientSettings(*text);
  if (!decoded.ok()) return {};
  clientSettings s = std::move(*decoded);
  migrateOnLoad(s);
  return {std::move(s), true};
}

clientSettings loadClientSettings() {
  std::lock_guard lock(settingsMu());
  return loadClientSettingsUnlocked().settings;
}

base::Error saveClientSettingsUnlocked(const clientSettings& settings) {
  auto path = settingsPath();
  if (!path.ok()) return path.error();
  clientSettings s = settings;
  s.Gateways = s.gatewayList();
  if (s.Gateway.empty() && !s.Gateways.empty()) s.Gateway = s.Gateways.front();
  migrateTrafficPolicies(s);
  s.migrateRoutingPresetSelection();
  rebuildEffectiveTrafficPolicies(s);
  s.TrafficDomains.clear();
  s.TrafficApplications.clear();
  std::string text;
  try {
    text = encodeClientSettings(s);
  } catch (const std::exception& e) {
    return base::errorf("encoding settings: %s", e.what());
  }
  // Flushed before the rename, so a power loss cannot leave an empty file.
  if (base::Error err = writeFileAtomic(*path, text)) return err;
  setDNSRoutingLogExported(s.LogDNSRoutes);
  return {};
}

base::Error saveClientSettings(const clientSettings& settings) {
  std::lock_guard lock(settingsMu());
  return saveClientSettingsUnlocked(settings);
}

clientSettings mergeRoutingSettings(const clientSettings& base, const clientSettings& routing) {
  clientSettings out = base;
  out.TrafficMode = routing.TrafficMode;
  out.ExcludeTrafficDomains = routing.ExcludeTrafficDomains;
  out.ExcludeTrafficApplications = routing.ExcludeTrafficApplications;
  out.OnlyTrafficDomains = routing.OnlyTrafficDomains;
  out.OnlyTrafficApplications = routing.OnlyTrafficApplications;
  out.ManualExcludeTrafficDomains = routing.ManualExcludeTrafficDomains;
  out.ManualExcludeTrafficApplications = routing.ManualExcludeTrafficApplications;
  out.ManualOnlyTrafficDomains = routing.ManualOnlyTrafficDomains;
  out.ManualOnlyTrafficApplications = routing.ManualOnlyTrafficApplications;
  out.PresetExcludeTrafficDomains = routing.PresetExcludeTrafficDomains;
  out.PresetExcludeTrafficApplications = routing.PresetExcludeTrafficApplications;
  out.PresetOnlyTrafficDomains = routing.PresetOnlyTrafficDomains;
  out.PresetOnlyTrafficApplications = routing.PresetOnlyTrafficApplications;
  out.RoutingPolicyLayersVersion = routing.RoutingPolicyLayersVersion;
  out.RoutingPresetIDs = routing.RoutingPresetIDs;
  out.RoutingPresetID = routing.RoutingPresetID;
  out.RoutingPresetSelections = routing.RoutingPresetSelections;
  out.RoutingPresetSelectionVersion = routing.RoutingPresetSelectionVersion;
  out.RoutingCatalogRevision = routing.RoutingCatalogRevision;
  out.TrafficDomains.clear();
  out.TrafficApplications.clear();
  return out;
}

base::Result<clientSettings> mergeAndSaveRoutingSettings(const clientSettings& expected,
                                                         const clientSettings& routing) {
  std::lock_guard lock(settingsMu());
  loadedSettings stored = loadClientSettingsUnlocked();
  if (stored.found && !routingSettingsEqual(stored.settings, expected)) {
    return base::Result<clientSettings>(stored.settings, errRoutingPresetCatalogueChanged());
  }
  const clientSettings& baseRecord = stored.found ? stored.settings : expected;
  clientSettings merged = mergeRoutingSettings(baseRecord, routing);
  if (stored.found && routingSettingsEqual(merged, baseRecord)) return baseRecord;
  if (base::Error err = saveClientSettingsUnlocked(merged)) {
    return base::Result<clientSettings>(routing, err);
  }
  return merged;
}

}  // namespace tessaline
