// The minute refresh of the account: the answer, the routing presets, the
// server list and its labels, taken on a background thread and applied only
// while no newer refresh and no other account has taken over.
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QComboBox>
#include <QLabel>
#include <QSignalBlocker>
#include <QStringList>

#include "base/strings.h"
#include "vpn/client/cmd/tessaline/account/account_api.h"
#include "vpn/client/cmd/tessaline/account/account_errors.h"
#include "vpn/client/cmd/tessaline/account/device_identity.h"
#include "vpn/client/cmd/tessaline/account/server_ping.h"
#include "vpn/client/cmd/tessaline/account/service_endpoint.h"
#include "vpn/client/cmd/tessaline/common/unicode_lower.h"
#include "vpn/client/cmd/tessaline/diag/diagnostic_windows.h"
#include "vpn/client/cmd/tessaline/routing/routing_presets_sync.h"
#include "vpn/client/cmd/tessaline/routing/traffic_policy.h"
#include "vpn/client/cmd/tessaline/ui/account_reset_windows.h"
#include "vpn/client/cmd/tessaline/ui/background_windows.h"
#include "vpn/client/cmd/tessaline/ui/controller_windows.h"
#include "vpn/client/cmd/tessaline/ui/disconnect_windows.h"
#include "vpn/client/cmd/tessaline/ui/signin_windows.h"
#include "vpn/client/cmd/tessaline/ui/status_windows.h"
#include "vpn/client/cmd/tessaline/ui/ui_sync_windows.h"
#include "vpn/client/cmd/tessaline/ui/upkeep_windows.h"
#include "vpn/client/cmd/tessaline/ui/widget_style_windows.h"

namespace tessaline {
namespace {

// What one refresh takes with it from the UI thread.
struct refreshInput {
  accountConnection conn;
  // Must not be empty: refreshServerSessionAsync gives up before starting when no key is found.
  std::string privateKey;
  clientSettings settings;
  // Supplies the ConfigRevision sent with the request, and the server list to fall back on when
  // the answer says nothing changed.
  loginResponse previous;
  std::map<std::string, std::string> labels;  // lower-cased stable id -> label
  uint64_t generation = 0;
};

// Built on the background thread and handed whole to the UI thread. The session refresh and the
// preset sync can fail independently, so each has its own error.
struct refreshOutcome {
  uint64_t generation = 0;
  // The token the request was made with, not one the answer may bring: it is compared with the
  // token the UI still holds.
  std::string tokenUsed;
  loginResponse answer;
  std::vector<serverConfig> servers;
  // Same order and length as servers; the selector's rows rely on it.
  std::vector<std::string> labels;
  int reachable = 0;
  // Set only when the preset sync changed something, which can happen even if refreshErr is set.
  std::optional<clientSettings> settings;
  base::Error refreshErr;
  base::Error presetErr;
};

std::string idKey(const serverConfig& s) {
  return lowerUnicode(s.stableID());
}

// Takes the first key found in the server list, then the one stored for this gateway and account
// name. Returns an empty string when neither exists, which makes the caller skip the refresh.
std::string devicePrivateKey(const clientUI& ui, const accountConnection& conn) {
  for (const serverConfig& s : ui.servers) {
    if (!s.WGPrivateKey.empty()) return s.WGPrivateKey;
  }
  existingDeviceKey stored = loadExistingDeviceKey(conn.gateway, ui.accountResponse.Name);
  return stored.found ? stored.privateKey : std::string();
}

std::string selectedServerID(const clientUI& ui) {
  if (!ui.serverCombo) return {};
  // Row 0 is the automatic choice, so row 3 stands for servers[2]. Row 0, no selection (-1) and a
  // row past the list all give an empty ID.
  int index = ui.serverCombo->currentIndex();
  if (index <= 0 || static_cast<size_t>(index) > ui.servers.size()) return {};
  return ui.servers[index - 1].stableID();
}

// A label that carries a measured latency stays while the service reports
// the server usable: the refresh does not probe.
std::string labelFor(const pingedServer& p, const refreshInput& in) {
  if (p.ok) {
    auto old = in.labels.find(idKey(p.cfg));
    // Both marks are tested on the old text: one with " мс)" and no "⚠" is kept, while one with a
    // warning is rebuilt even though the server is now usable.
    if (old != in.labels.end() && old->second.find(" мс)") != std::string::npos &&
        old->second.find("⚠") == std::string::npos) {
      return old->second;
    }
  }
  return pingedServerLabel(p);
}

void logPresetSync(const routingPresetSyncResult& sync, bool refreshFailed) {
  if (sync.err) {
    diagnosticLogf(
        "routing preset refresh used local state; presets=%d error=%v session_refresh_error=%t",
        sync.catalog.Presets.size(), sync.err, refreshFailed);
    return;
  }
  diagnosticLogf("routing preset refresh succeeded; revision=%s presets=%d selected=%s changed=%t",
                 sync.catalog.Revision, sync.catalog.Presets.size(),
                 base::joinStrings(sync.settings.RoutingPresetIDs, ","), sync.changed);
}

refreshOutcome refreshInBackground(const refreshInput& in) {
  refreshOutcome out;
  out.generation = in.generation;
  out.tokenUsed = in.conn.token;
  auto refreshed = refreshClientSession(in.conn.gateway, in.conn.fingerprint, in.conn.token,
                                        in.previous.ConfigRevision);
  out.refreshErr = refreshed.error();
  if (refreshed.ok()) {
    out.answer = *refreshed;
    // The list last answered by the service is put back, so the ranking below starts from it and
    // not from the reordered list the UI shows.
    if (out.answer.ConfigUnchanged) out.answer.Servers = in.previous.Servers;
  }
  // A token renewed by the answer is used at once for the presets; a blank one, or a failed
  // refresh, leaves the token of the request in use.
  std::string presetToken = in.conn.token;
  if (refreshed.ok() && !base::trimmed(out.answer.AccountToken).empty()) {
    presetToken = out.answer.AccountToken;
  }
  // Runs even after a failed session refresh, so changed routing settings can still reach the UI.
  routingPresetSyncResult sync =
      syncSelectedRoutingPreset(in.conn.gateway, in.conn.fingerprint, presetToken, in.settings);
  logPresetSync(sync, !refreshed.ok());
  out.presetErr = sync.err;
  if (sync.changed) out.settings = sync.settings;

  // The server list stays empty here. After a failure the UI keeps its old list, as
  // applyRefreshFailure does not touch it; without VPN access the empty list replaces the old one.
  if (!refreshed.ok() || !out.answer.hasVPNAccess()) return out;
  // The pin in force, not an empty one: blanking the pin the sign-in relied
  // on would fail every later check of this session against a pinned service.
  for (serverConfig& s : out.answer.Servers) {
    rememberAccount(s, out.answer, in.privateKey, accountServiceEndpoint(), in.conn.fingerprint);
  }
  auto ranked = serversForMetadataRefresh(out.answer.Servers, out.answer.AutomaticServerOrder,
                                          in.settings.effectiveProtocolMode());
  // One pass fills both vectors, which keeps their indexes aligned. A server that is not usable
  // stays in the list but is not counted as reachable.
  for (const pingedServer& p : ranked) {
    out.servers.push_back(p.cfg);
    out.labels.push_back(labelFor(p, in));
    if (p.ok) out.reachable++;
  }
  return out;
}

// Rebuilds the selector from the account, servers and labels already stored in ui, so those must
// be set first. An empty keptID, or one no longer listed, selects row 0.
void showServerChoices(clientUI& ui, const std::string& keptID) {
  if (!ui.serverCombo) return;
  QStringList items;
  int current = 0;
  if (ui.accountResponse.hasVPNAccess()) {
    items << qtText("Автоматически — лучший доступный");
    for (const std::string& label : ui.serverLabels) items << qtText(label);
    for (size_t i = 0; i < ui.servers.size() && !keptID.empty(); ++i) {
      if (lowerUnicode(ui.servers[i].stableID()) == lowerUnicode(keptID)) {
        // One past the index because of the automatic row: servers[2] becomes row 3, the reverse
        // of selectedServerID.
        current = static_cast<int>(i) + 1;
        break;
      }
    }
  } else {
    items << qtText("VPN недоступен — нужна подписка");
  }
  // Clearing and refilling move the current index, and each move would signal a half-built list.
  // The caller runs onSelectionChanged itself once all fields agree.
  const QSignalBlocker quiet(ui.serverCombo);
  ui.serverCombo->clear();
  ui.serverCombo->addItems(items);
  ui.serverCombo->setCurrentIndex(current);
}

std::vector<std::string> serverNames(const std::vector<serverConfig>& servers) {
  std::vector<std::string> names;
  for (const serverConfig& s : servers) names.push_back(s.ServerName);
  return names;
}

// Routing settings that came with the refresh; true when the tunnel must
// reconnect to follow them.
bool adoptRefreshedSettings(clientUI& ui, const clientSettings& refreshed) {
  // Must be asked before the merge, which overwrites the old settings it compares with.
  bool reconnect = routingPolicyRequiresReconnect(ui.settings, refreshed);
  ui.settings = mergeRoutingSettings(ui.settings, refreshed);
  if (ui.protocolCombo) {
    ui.protocolCombo->setCurrentIndex(protocolModeIndex(ui.settings.effectiveProtocolMode()));
  }
  if (!ui.active && ui.protectionValue) {
    ui.protectionValue->setText(
        qtText(protectionLabel(ui.settings, ui.settings.killSwitchEnabled())));
  }
  return reconnect;
}

// Leaves the account answer, servers and labels as they were. The reconnect flag can still be
// true, because settings from the preset sync are adopted before the failure is handled.
void applyRefreshFailure(clientUI& ui, const refreshOutcome& out, bool reconnect) {
  if (reconnect && ui.active) {
    diagnosticLogf(
        "cached direct routing policy expired while panel was unavailable; disconnecting stale "
        "tunnel snapshot");
    beginDisconnect(ui);
  }
  // armRefreshTimer reads this count for its interval: two failures make 60 s into 240 s, and four
  // would make 960 s, capped at 600 s, before jitter.
  ui.metadataRefreshFailures.fetch_add(1);
  diagnosticLogf("server list refresh failed: %v", out.refreshErr);
  handleAccountSessionTermination(ui, out.refreshErr);
}

void applyRefreshSuccess(clientUI& ui, refreshOutcome out, bool reconnect,
                         const std::string& keptID) {
  ui.metadataRefreshFailures.store(0);
  // Logged before the moves below, which empty out.servers.
  diagnosticLogf(
      "server list refresh succeeded; servers=%d reachable=%d preserved_server_id=%s names=%s",
      out.servers.size(), out.reachable, keptID, base::joinStrings(serverNames(out.servers), ","));
  ui.accountResponse = std::move(out.answer);
  ui.servers = std::move(out.servers);
  ui.serverLabels = std::move(out.labels);
  ui.reachable = out.reachable;
  showServerChoices(ui, keptID);
  if (ui.subscriptionLabel) {
    ui.subscriptionLabel->setText(qtText(ui.accountResponse.subscriptionText(wallClock::now())));
  }
  onSelectionChanged(ui);
  if (reconnect && ui.active) {
    diagnosticLogf(
        "active routing policy changed after catalogue refresh; disconnecting stale tunnel "
        "snapshot");
    beginDisconnect(ui);
  }
  // The presets can report the session's end even though the refresh itself succeeded. Any other
  // preset error is only logged, and the rest of the answer stays applied.
  if (out.presetErr) {
    if (handleAccountSessionTermination(ui, out.presetErr)) return;
    diagnosticLogf("routing presets remain on cached/local version: %v", out.presetErr);
  }
  if (!ui.accountResponse.hasVPNAccess() && ui.active) beginDisconnect(ui);
}

void applyRefreshOutcome(clientUI& ui, refreshOutcome out, const std::string& keptID) {
  bool current = serverRefreshResultIsCurrent(out.generation, ui.serverRefreshGeneration,
                                              out.tokenUsed, ui.accountResponse.AccountToken);
  // A session end reported for a token a password change is replacing is
  // that token's end, not the account's.
  if (current && isAccountSessionEnd(out.refreshErr) &&
      !sessionEndConcernsCurrentAccount(ui, out.tokenUsed)) {
    current = false;
  }
  if (!current) {
    diagnosticLogf("discarded stale server list refresh; generation=%d current=%d", out.generation,
                   ui.serverRefreshGeneration);
    // With outcome 7 and current 8, the flag belongs to refresh 8 and stays set. With equal
    // generations only the token was out of date, and leaving the flag set would block later
    // refreshes.
    if (out.generation == ui.serverRefreshGeneration) ui.serverRefreshBusy = false;
    return;
  }
  ui.serverRefreshBusy = false;
  // Done before the error check so that new routing settings take effect even when the session
  // refresh failed. Without settings there is nothing to reconnect for.
  bool reconnect = out.settings && adoptRefreshedSettings(ui, *out.settings);
  if (out.refreshErr) return applyRefreshFailure(ui, out, reconnect);
  applyRefreshSuccess(ui, std::move(out), reconnect, keptID);
}

}  // namespace

// Both tokens are trimmed before comparing, so surrounding spaces do not matter. A blank used
// token is never current, even when the account's token is blank too.
bool serverRefreshResultIsCurrent(uint64_t generation, uint64_t currentGeneration,
                                  const std::string& tokenUsed, const std::string& currentToken) {
  std::string used = base::trimmed(tokenUsed);
  return generation == currentGeneration && !used.empty() && used == base::trimmed(currentToken);
}

void refreshServerSessionAsync(clientUI& ui) {
  if (ui.serverRefreshBusy || ui.busy) return;
  auto conn = clientAccountConnection(ui);
  if (!conn.ok()) return;
  refreshInput in;
  in.conn = *conn;
  in.privateKey = devicePrivateKey(ui, in.conn);
  if (in.privateKey.empty()) {
    diagnosticLogf("server list refresh skipped: persisted device key is unavailable");
    return;
  }
  in.settings = ui.settings;
  in.previous = ui.accountResponse;
  // The shorter of the two lists sets the bound, so a server without a label is simply left out of
  // the map.
  for (size_t i = 0; i < ui.servers.size() && i < ui.serverLabels.size(); ++i) {
    in.labels[idKey(ui.servers[i])] = ui.serverLabels[i];
  }
  std::string keptID = selectedServerID(ui);
  ui.serverRefreshBusy = true;
  // From here on, any further step of the counter makes this refresh's outcome stale.
  in.generation = ++ui.serverRefreshGeneration;
  // The task works on its own copies in in and keptID; ui is only passed along by reference and is
  // read and changed again in the callback on the UI thread.
  runInBackground([&ui, loop = uiLoopContext(), in = std::move(in), keptID] {
    refreshOutcome out = refreshInBackground(in);
    uiSynchronizeWithin(loop, [&ui, out = std::move(out), keptID]() mutable {
      applyRefreshOutcome(ui, std::move(out), keptID);
    });
  });
}

}  // namespace tessaline
