/*
 * Prepares, previews and saves an editable copy of the client settings, without creating any
 * widgets. Opening migrates the copy, loads the preset catalogue, takes out both modes' own rules
 * and stamps the state that the save is later checked against. While the dialog is open,
 * routingRefresh computes its texts on a further copy. Saving first settles the routing part, then
 * fills in the control values, registers autostart, writes the settings and finally switches the
 * DNS journal. The order matters: a failure before the write returns a refusal, and a failed write
 * also puts autostart back.
 */
#include "vpn/client/cmd/tessaline/dialogs/settings_session_windows.h"

#include <utility>

#include "base/format.h"
#include "base/strings.h"
#include "vpn/client/cmd/tessaline/common/local_files.h"
#include "vpn/client/cmd/tessaline/common/server_config.h"
#include "vpn/client/cmd/tessaline/diag/diagnostic_windows.h"
#include "vpn/client/cmd/tessaline/diag/dns_routing_log_windows.h"
#include "vpn/client/cmd/tessaline/dialogs/routing_presets_windows.h"
#include "vpn/client/cmd/tessaline/routing/routing_presets_apply.h"
#include "vpn/client/cmd/tessaline/routing/routing_presets_cache.h"
#include "vpn/client/cmd/tessaline/routing/routing_presets_selection.h"
#include "vpn/client/cmd/tessaline/routing/routing_presets_sync.h"
#include "vpn/client/cmd/tessaline/routing/traffic_policy.h"
#include "vpn/client/cmd/tessaline/routing/traffic_rules.h"
#include "vpn/client/cmd/tessaline/ui/autostart_windows.h"
#include "vpn/client/cmd/tessaline/ui/controller_windows.h"
#include "vpn/client/cmd/tessaline/ui/selector_indexes_windows.h"
#include "vpn/client/cmd/tessaline/ui/theme_windows.h"

namespace tessaline {
namespace {

constexpr unsigned kErrorBox = 16;
constexpr unsigned kWarningBox = 48;
// The modes that carry rules of their own. The loops here run over this list and rulesOfMode finds
// the storage, so a further mode would need a place in both.
constexpr std::string_view kModes[] = {"exclude_domains", "only_domains"};

std::string joinLines(const std::vector<std::string>& lines) {
  return base::joinStrings(lines, "\r\n");
}

settingsNotice notice(std::string_view title, std::string text, unsigned style) {
  return settingsNotice{std::string(title), std::move(text), style};
}

// Fills in the refusal, which finishSettingsSave dereferences whenever an outcome is not marked as
// saved.
settingsSaveOutcome refused(settingsNotice why) {
  settingsSaveOutcome out;
  out.refusal = std::move(why);
  return out;
}

// On opening, a stored list the normaliser refuses stays as it
// is, since the empty list the failure yields would erase the user's rules
// at the next save.
void takeOwnRules(settingsSession& session) {
  for (std::string_view mode : kModes) {
    trafficRuleLists own = manualTrafficPolicy(session.working, mode);
    settingsModeRules& rules = rulesOfMode(session, mode);
    // The domains become editable text with one entry per line and are parsed again for each
    // preview and save, so a mistake in the text is found there and not on opening.
    rules.domainText = joinLines(own.domains);
    auto apps = normalizeTrafficApplications(own.applications);
    if (apps.ok()) {
      rules.applications = std::move(*apps);
      continue;
    }
    rules.applications = std::move(own.applications);
    diagnosticLogf("settings stored applications kept unnormalised; traffic_mode=%s error=%v", mode,
                   apps.error());
    // Collected here because no dialog exists yet; showOpeningWarnings tells them once the window
    // is up.
    session.openingWarnings.push_back(base::sprintf(
        "Список программ режима «%s» содержит запись, которую не удалось проверить: %s. "
        "Список оставлен без изменений; исправьте его в редакторе правил.",
        trafficModeLabels[trafficModeIndex(mode)], apps.error().message()));
  }
}

// The previews and the save parse both modes' texts; the first error wins.
base::Result<std::vector<std::string>> parseModeDomains(const settingsSession& session,
                                                        std::string_view mode) {
  return parseTrafficDomains(rulesOfMode(session, mode).domainText);
}

// Turning the journal off must take effect at once: a running worker keeps
// recording the names the user looks up for as long as the marker exists.
base::Error verifyDNSRoutingLogMarkerGone() {
  auto path = dnsRoutingLogPath();
  if (!path.ok()) return path.error();
  auto size = fileSize(*path + ".enabled");
  // A readable size means the marker still exists, so success of the lookup is the failure being
  // reported.
  if (size.ok()) return base::newError("файл-метка журнала не удалён");
  if (isNotExist(size.error())) return {};
  // Any other error, such as denied access, does not prove that the marker is gone and is passed
  // on as a failure too.
  return size.error();
}

// Leaves TrafficMode out, because prepareRouting has already settled it from the selector and the
// rules.
void fillFromControls(clientSettings& s, const settingsControls& c) {
  s.Theme = themeModeFromIndex(c.themeIndex);
  s.ProtocolMode = protocolModeFromIndex(c.protocolIndex);
  // Cleared on each fill, so the protocol chosen in the selector is stored through ProtocolMode
  // alone.
  s.PreferReality = false;
  s.KillSwitch = c.killSwitch;
  s.CloseToTray = c.closeToTray;
  s.ShowAdditionalInfo = c.showAdditionalInfo;
  s.ShowExternalIP = c.showExternalIP;
  s.ShowProviderIP = c.showProviderIP;
  s.ShowSessionTime = c.showSessionTime;
  s.ShowServer = c.showServer;
  s.ShowLocation = c.showLocation;
  s.AutoStart = c.autoStart;
  s.StartMinimized = c.startMinimized;
  s.LogDNSRoutes = c.logDNSRoutes;
}

// Rechecks the preset catalogue, parses the domain lists and applies the
// presets: the routing part of the working copy, or why it cannot be saved.
std::optional<settingsNotice> prepareRouting(settingsSession& session, int trafficModeIndex,
                                             catalogueCheck check) {
  // Reads the catalogue again to see whether its revision has moved since the session was opened.
  // Any other check value skips this reload and goes straight to the rules.
  if (check == catalogueCheck::first) {
    routingPresetCatalog reloaded = loadRoutingPresetCatalog();
    if (routingPresetSettingsConflict(session.stamp.catalogRevision, reloaded.Revision,
                                      session.stamp.routingCatalogRevision,
                                      session.stamp.selectionsNonEmpty)) {
      return notice("Настройки", std::string(kCatalogueChangedText), kWarningBox);
    }
  }
  // Both texts are parsed whichever mode is selected, since both are written below; a bad line in
  // the mode that is not in use refuses the save as well.
  auto exclude = parseModeDomains(session, "exclude_domains");
  if (!exclude.ok()) return notice("Настройки", exclude.error().message(), kWarningBox);
  auto only = parseModeDomains(session, "only_domains");
  if (!only.ok()) return notice("Настройки", only.error().message(), kWarningBox);

  clientSettings& w = session.working;
  w.TrafficMode = trafficModeFromIndex(trafficModeIndex);
  setManualTrafficPolicy(w, "exclude_domains", *exclude, session.excludeRules.applications);
  setManualTrafficPolicy(w, "only_domains", *only, session.onlyRules.applications);
  // Without a usable catalogue the selections cannot be turned into rules, so this step is passed
  // over and the save goes on with the manual rules.
  if (session.catalogAvailable) {
    if (base::Error err = applyRoutingPresets(w, session.selections, session.catalog)) {
      return notice("Пресет маршрутизации", err.message(), kWarningBox);
    }
  }
  w.TrafficMode = effectiveTrafficMode(w);
  // Checked after the presets are applied and on the effective mode. One domain or one application
  // is enough; with 0 of both, the mode would have nothing to select and the save is refused.
  if (w.TrafficMode == "only_domains") {
    trafficRuleLists rules = trafficPolicy(w, "only_domains");
    if (rules.domains.empty() && rules.applications.empty()) {
      return notice("Настройки", std::string(kOnlyModeEmptyText), kWarningBox);
    }
  }
  return std::nullopt;
}

// A refused store after setAutoStart ran: the Run value goes back to the
// stored choice. When that fails too, the user hears of it and the box shows
// what Windows will really do.
void restoreAutoStart(settingsSaveOutcome& out, bool storedChoice) {
  base::Error err = setAutoStart(storedChoice);
  if (!err) return;
  diagnosticLogf("settings autostart restore failed; autostart=%t error=%v", storedChoice, err);
  // Asks what is registered now, since neither the wanted nor the stored choice is certain after
  // two steps have failed. If this query fails too, the text says the state is unknown and the box
  // keeps its mark.
  auto registered = autoStartRegistered();
  std::string state = "неизвестно";
  if (registered.ok()) {
    out.autoStartShown = *registered;
    state = *registered ? "включён" : "выключен";
  }
  // Appended to the refusal that already explains the failed store, so the outcome passed in must
  // hold one.
  out.refusal->text += base::sprintf(
      "\n\nНе удалось вернуть автозапуск в сохранённое состояние: %s. Сейчас автозапуск %s.",
      err.message(), state);
  // Raised even where the refusal was a mere warning, such as a changed catalogue.
  out.refusal->style = kErrorBox;
}

}  // namespace

// Any name other than only_domains yields the exclude rules, so an unknown mode never leaves the
// caller without a list. The reference points into the session and lives as long as it does.
settingsModeRules& rulesOfMode(settingsSession& session, std::string_view mode) {
  return mode == "only_domains" ? session.onlyRules : session.excludeRules;
}

const settingsModeRules& rulesOfMode(const settingsSession& session, std::string_view mode) {
  return mode == "only_domains" ? session.onlyRules : session.excludeRules;
}

std::string presetModeOfTrafficMode(std::string_view mode) {
  return std::string(mode == "only_domains" ? kPresetModeOnlySelected : kPresetModeAllExcept);
}

settingsSession openSettingsSession(const clientSettings& current) {
  settingsSession session;
  clientSettings& w = session.working;
  w = current;
  session.catalog = loadRoutingPresetCatalog();
  session.catalogAvailable = routingPresetCatalogAvailable(session.catalog);
  // Runs before the selections are read, because they are derived from the migrated copy.
  w.migrateRoutingPresetSelection();
  session.selections = routingPresetSelectionsForSettingsUI(w, session.catalog);

  routingPresetCatalog applied = loadRoutingPresetCatalogForRevision(w.RoutingCatalogRevision);
  // Falls back to the current catalogue when the applied revision has no usable copy but names the
  // same revision. Both sides are trimmed, so "r7 " and "r7" count as equal.
  if (!routingPresetCatalogAvailable(applied) &&
      base::trimSpace(w.RoutingCatalogRevision) == base::trimSpace(session.catalog.Revision)) {
    applied = session.catalog;
  }
  migrateRoutingPolicyLayers(w, applied);
  if (session.catalogAvailable) {
    setScopedRoutingPresetSelections(w, session.selections, session.catalog);
  }

  session.stamp.catalogRevision = session.catalog.Revision;
  session.stamp.routingCatalogRevision = w.RoutingCatalogRevision;
  session.stamp.selectionsNonEmpty = !session.selections.empty();
  // The guarded save compares the stored routing part with what the dialog
  // started from, so the baseline is the routing the client holds, not the
  // prepared copy: preparing canonicalises the selection (legacy ids become
  // tokens, ids take the catalogue's spelling), and a baseline that differs
  // from the file for that alone would refuse every save.
  session.stamp.routingBaseline = mergeRoutingSettings(clientSettings{}, current);

  // Comes after the migrations, since the manual rules are read from the working copy they may
  // have changed.
  takeOwnRules(session);
  session.currentMode = effectiveTrafficMode(w);
  return session;
}

// A quick first view that always uses the all-except preset mode and shows zero domains and
// applications, whatever the session holds. The caller has to follow it with routingRefresh to
// show the real figures.
routingRefreshView initialRoutingView(const settingsSession& session) {
  routingRefreshView view;
  std::string presetMode(kPresetModeAllExcept);
  view.presetCount = static_cast<int>(
      routingPresetSelectionsForMode(session.selections, presetMode, session.catalog).ids.size());
  view.presetButton = base::sprintf("Выбрать пресеты этого режима (%d)", view.presetCount);
  view.summary = routingPresetModeSelectionSummary(session.selections, presetMode, session.catalog);
  view.countNote = "Домены: 0 · приложения: 0";
  view.rulesButton = "Открыть редактор правил";
  return view;
}

routingRefreshView routingRefresh(const settingsSession& session) {
  routingRefreshView view;
  std::string presetMode = presetModeOfTrafficMode(session.currentMode);
  view.presetCount = static_cast<int>(
      routingPresetSelectionsForMode(session.selections, presetMode, session.catalog).ids.size());

  // Works on a copy, so a preview leaves nothing behind in the settings that will be saved.
  clientSettings preview = session.working;
  for (std::string_view mode : kModes) {
    auto domains = parseModeDomains(session, mode);
    // A list that does not parse is skipped, and the preview keeps the working copy's rules for
    // that mode; the error itself is left to the save and the rules button.
    if (!domains.ok()) continue;
    setManualTrafficPolicy(preview, mode, *domains, rulesOfMode(session, mode).applications);
  }
  if (session.catalogAvailable && !session.selections.empty()) {
    // Set to the mode on display before the presets are applied, because the working copy may
    // still hold the mode from opening.
    preview.TrafficMode = session.currentMode;
    (void)applyRoutingPresets(preview, session.selections, session.catalog);
  }

  view.presetButton = base::sprintf("Выбрать пресеты этого режима (%d)", view.presetCount);
  view.summary = routingPresetModeSelectionSummary(session.selections, presetMode, session.catalog);
  trafficRuleLists rules = trafficPolicy(preview, session.currentMode);
  view.countNote = base::sprintf("Итого доменов: %d · приложений: %d", rules.domains.size(),
                                 rules.applications.size());
  // With 3 presets chosen for the mode the button offers to edit the user's own rules beside them;
  // with 0 it offers to open the editor.
  view.rulesButton =
      view.presetCount > 0 ? "Редактировать свои правила" : "Открыть редактор правил";
  return view;
}

settingsControls controlsOf(const settingsSession& session) {
  const clientSettings& w = session.working;
  settingsControls c;
  c.themeIndex = themeModeIndex(normalizeThemeMode(w.Theme));
  c.protocolIndex = protocolModeIndex(normalizeProtocolMode(w.effectiveProtocolMode()));
  // Taken from the session and not from w.TrafficMode, so the selector agrees with the mode whose
  // rules the dialog is showing.
  c.trafficModeIndex = trafficModeIndex(session.currentMode);
  c.killSwitch = w.killSwitchEnabled();
  c.autoStart = w.AutoStart;
  c.startMinimized = w.StartMinimized;
  c.closeToTray = w.closeToTrayEnabled();
  c.showAdditionalInfo = w.additionalInfoEnabled();
  c.showExternalIP = w.externalIPVisible();
  c.showProviderIP = w.providerIPVisible();
  c.showSessionTime = w.sessionTimeVisible();
  c.showServer = w.serverVisible();
  c.showLocation = w.locationVisible();
  c.logDNSRoutes = w.LogDNSRoutes;
  return c;
}

settingsSaveOutcome saveSettingsSession(settingsSession& session, const settingsControls& controls,
                                        const clientSettings& stored, catalogueCheck check) {
  // Everything that can refuse on the user's input runs first, before autostart or the settings
  // file is touched.
  if (auto why = prepareRouting(session, controls.trafficModeIndex, check)) return refused(*why);
  clientSettings& w = session.working;
  const bool wasDark = themeModeIsDark(stored.Theme);
  const std::string mode = w.TrafficMode;
  fillFromControls(w, controls);
  w.TrafficMode = mode;
  if (session.catalogAvailable) {
    setScopedRoutingPresetSelections(w, session.selections, session.catalog);
    // Records the catalogue these selections were resolved against; the next opening uses this
    // revision to find the catalogue that was applied.
    w.RoutingCatalogRevision = std::string(base::trimSpace(session.catalog.Revision));
  }

  // Done before the write, so a failure here leaves the stored settings as they were and the user
  // can try again from the open dialog.
  if (base::Error err = setAutoStart(w.AutoStart)) {
    return refused(
        notice("Настройки", "Не удалось настроить автозапуск: " + err.message(), kErrorBox));
  }
  if (base::Error err = saveClientSettingsWithRoutingGuard(session.stamp.catalogRevision,
                                                           session.stamp.selectionsNonEmpty, w,
                                                           session.stamp.routingBaseline)) {
    settingsSaveOutcome out =
        base::is(err, errRoutingPresetCatalogueChanged())
            ? refused(notice("Настройки", std::string(kCatalogueChangedText), kWarningBox))
            : refused(notice("Настройки", "Не удалось сохранить: " + err.message(), kErrorBox));
    // Autostart was already switched above. Going back to the stored choice keeps Windows in step
    // with the settings file, which was not updated.
    restoreAutoStart(out, stored.AutoStart);
    return out;
  }

  settingsSaveOutcome out;
  out.saved = true;
  // The journal follows the setting only after the store has succeeded, so a refused save does not
  // disturb it.
  setDNSRoutingLogEnabled(w.LogDNSRoutes);
  if (!w.LogDNSRoutes) {
    resetDNSRoutingLog();
    if (base::Error err = verifyDNSRoutingLogMarkerGone()) {
      diagnosticLogf("settings DNS routing journal still enabled after save; error=%v", err);
      // The settings are already written, so this is a message after a successful save and not a
      // refusal: saved stays true and the dialog still closes.
      out.afterSave = notice(
          "Настройки",
          "Настройки сохранены, но журнал маршрутизации DNS выключить не удалось: " +
              err.message() +
              ". Текущее подключение может продолжать записывать имена запросов до отключения.",
          kErrorBox);
    }
  }
  // Compares darkness and not the mode's name: moving between two modes that both come out dark
  // gives false, and no restart is asked for.
  out.themeChanged = wasDark != themeModeIsDark(w.Theme);
  out.settings = w;
  return out;
}

}  // namespace tessaline
