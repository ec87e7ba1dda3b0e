// One open settings dialog without its widgets: the working copy prepared
// from the client's settings, the catalogue and selections it was opened
// with, the user's own rules per traffic mode, the stamp that the guarded
// save compares against, and the save itself. The classic dialog and the
// beta one share it; everything runs on the UI thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vpn/client/cmd/tessaline/routing/routing_presets_catalog.h"
#include "vpn/client/cmd/tessaline/settings/settings.h"

namespace tessaline {

// What the dialog was opened against; it never changes while the dialog is
// open, so a refused save stays refused until the dialog is opened anew.
struct settingsOpeningStamp {
  std::string catalogRevision;         // the opening catalogue's, as loaded
  std::string routingCatalogRevision;  // the prepared working copy's
  bool selectionsNonEmpty = false;
  clientSettings routingBaseline;  // the routing fields the client held at opening
};

// The user's own rules of one traffic mode as the dialog edits them.
struct settingsModeRules {
  std::string domainText;  // one domain a line, CR LF between lines
  std::vector<std::string> applications;
};

struct settingsSession {
  clientSettings working;
  routingPresetCatalog catalog;  // the cached catalogue at opening
  bool catalogAvailable = false;
  std::vector<std::string> selections;
  settingsModeRules excludeRules;  // "exclude_domains"
  settingsModeRules onlyRules;     // "only_domains"
  std::string currentMode;         // "exclude_domains" or "only_domains"
  settingsOpeningStamp stamp;
  // Stored application lists that do not pass the normaliser: kept as they
  // are (a save must not drop them), and the user is told once.
  std::vector<std::string> openingWarnings;
};

settingsModeRules& rulesOfMode(settingsSession& session, std::string_view mode);
const settingsModeRules& rulesOfMode(const settingsSession& session, std::string_view mode);

settingsSession openSettingsSession(const clientSettings& current);

// "only_selected" for "only_domains", else "all_except".
std::string presetModeOfTrafficMode(std::string_view mode);

// What the routing controls show for the current mode.
struct routingRefreshView {
  int presetCount = 0;
  std::string presetButton;
  std::string summary;
  std::string countNote;
  std::string rulesButton;
};
routingRefreshView routingRefresh(const settingsSession& session);
// The preset button and summary before the first refresh: the "all_except" mode.
routingRefreshView initialRoutingView(const settingsSession& session);

// The controls' values that a save reads.
struct settingsControls {
  int themeIndex = 0;
  int protocolIndex = 0;
  int trafficModeIndex = 0;
  bool killSwitch = true;
  bool autoStart = false;
  bool startMinimized = false;
  bool closeToTray = true;
  bool showAdditionalInfo = true;
  bool showExternalIP = true;
  bool showProviderIP = true;
  bool showSessionTime = true;
  bool showServer = true;
  bool showLocation = true;
  bool logDNSRoutes = false;
};
// What the controls show for the prepared working copy.
settingsControls controlsOf(const settingsSession& session);

// A message box of the save: title, text and style.
struct settingsNotice {
  std::string title;
  std::string text;
  unsigned style = 0;
};

struct settingsSaveOutcome {
  bool saved = false;
  // Why a save was refused (nothing of the settings changed).
  std::optional<settingsNotice> refusal;
  // A problem after a successful save that the user must hear of.
  std::optional<settingsNotice> afterSave;
  // What the autostart box must show when the registry could not be put
  // back in line with the stored choice.
  std::optional<bool> autoStartShown;
  bool themeChanged = false;
  clientSettings settings;  // the stored settings when saved
};

inline constexpr std::string_view kCatalogueChangedText =
    "Пресеты маршрутизации обновились. Закройте и снова откройте настройки, чтобы проверить "
    "актуальный список перед сохранением.";
inline constexpr std::string_view kOnlyModeEmptyText =
    "Для режима «только выбранные сайты и программы» добавьте хотя бы один домен или приложение.";

// When a catalogue that changed while the dialog was open is told: before
// anything else, or (the beta dialog) only by the guarded store, after the
// other checks passed.
enum class catalogueCheck { first, guardOnly };

// Stores the dialog's choices through the guarded save. stored is the
// client's current settings (the theme and autostart they hold).
settingsSaveOutcome saveSettingsSession(settingsSession& session, const settingsControls& controls,
                                        const clientSettings& stored,
                                        catalogueCheck check = catalogueCheck::first);

}  // namespace tessaline
