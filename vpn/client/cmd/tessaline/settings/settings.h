// The settings store: the user's choices as one JSON file, settings.json, in
// the application data folder. One process-wide lock serialises every
// read-modify-write; older layouts are migrated on every load and save.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "vpn/client/cmd/tessaline/settings/settings_routing.h"

namespace tessaline {

struct clientSettings : clientRoutingSettings {
  std::string Gateway;                     // "gateway"
  std::vector<std::string> Gateways;       // "gateways"
  std::string ProtocolMode;                // "protocol_mode"
  bool PreferReality = false;              // "prefer_reality"
  std::optional<bool> KillSwitch;          // "kill_switch"; absent means on
  bool AutoStart = false;                  // "autostart"
  bool StartMinimized = false;             // "start_minimized"
  std::optional<bool> CloseToTray;         // "close_to_tray"
  std::optional<bool> ShowAdditionalInfo;  // "show_additional_info"
  std::optional<bool> ShowExternalIP;      // "show_external_ip"
  std::optional<bool> ShowProviderIP;      // "show_provider_ip"
  std::optional<bool> ShowSessionTime;     // "show_session_time"
  std::optional<bool> ShowServer;          // "show_server"
  std::optional<bool> ShowLocation;        // "show_location"
  std::string Theme;                       // "theme"
  bool LogDNSRoutes = false;               // "log_dns_routes"
  // The routing fields, "traffic_mode" to "routing_catalog_revision" and the
  // older "traffic_domains" and "traffic_applications", come from
  // clientRoutingSettings; their rules belong to the routing code.
  std::string ProviderNetworkID;  // memory only, never in the file

  bool killSwitchEnabled() const { return KillSwitch.value_or(true); }
  bool closeToTrayEnabled() const { return CloseToTray.value_or(true); }
  bool additionalInfoEnabled() const { return ShowAdditionalInfo.value_or(true); }
  bool externalIPVisible() const { return ShowExternalIP.value_or(true); }
  bool providerIPVisible() const { return ShowProviderIP.value_or(true); }
  bool sessionTimeVisible() const { return ShowSessionTime.value_or(true); }
  bool serverVisible() const { return ShowServer.value_or(true); }
  bool locationVisible() const { return ShowLocation.value_or(true); }
  std::string effectiveProtocolMode() const;
  std::string effectiveTrafficMode() const;
  std::vector<std::string> gatewayList() const;

  // Moves the older single selection into RoutingPresetIDs, cleans the ids
  // and the selection tokens.
  void migrateRoutingPresetSelection();
};

bool operator==(const clientSettings& a, const clientSettings& b);

// "dark" or "light" (trimmed, any case), else "system".
std::string normalizeThemeMode(std::string_view theme);

// The one settings lock of the process. Whoever also needs the routing
// preset catalogue's lock takes that one first.
std::mutex& settingsMu();

const base::Error& errRoutingPresetCatalogueChanged();

base::Result<std::string> settingsPath();

// All defaults (every optional flag absent) when the file is missing,
// unreadable or invalid.
clientSettings loadClientSettings();
struct loadedSettings {
  clientSettings settings;
  bool found = false;
};
loadedSettings loadClientSettingsUnlocked();

base::Error saveClientSettings(const clientSettings& settings);
base::Error saveClientSettingsUnlocked(const clientSettings& settings);

clientSettings mergeRoutingSettings(const clientSettings& base, const clientSettings& routing);
// Compare-and-save of the routing part: refuses with
// errRoutingPresetCatalogueChanged (and the stored record) when the stored
// routing part is not expected's.
base::Result<clientSettings> mergeAndSaveRoutingSettings(const clientSettings& expected,
                                                         const clientSettings& routing);

// The JSON text a save writes (keys in field order, empty ones and the older
// single-mode lists left out).
std::string encodeClientSettings(const clientSettings& settings);
base::Result<clientSettings> decodeClientSettings(std::string_view text);

}  // namespace tessaline
