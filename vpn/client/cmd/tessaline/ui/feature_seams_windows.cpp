// Client features not built yet: each does nothing and says so in the log.
// A function leaves this file when its feature is built.
#include "vpn/client/cmd/tessaline/diag/diagnostic_windows.h"
#include "vpn/client/cmd/tessaline/ui/account_reset_windows.h"
#include "vpn/client/cmd/tessaline/ui/support_checks_windows.h"
#include "vpn/client/cmd/tessaline/ui/tray_windows.h"
#include "vpn/client/cmd/tessaline/ui/update_checks_windows.h"
#include "vpn/client/cmd/tessaline/ui/upkeep_windows.h"

namespace tessaline {
namespace {

// Writes one log line per call and changes no client state, so callers simply carry on.
void pending(const char* feature) {
  diagnosticLogf("client feature not available; feature=%s", feature);
}

}  // namespace

// Account upkeep, logout and tray.
void resetAccountState(clientUI&, bool) {
  pending("account_reset");
}
void switchAccount(clientUI&) {
  pending("account_switch");
}
void closeSecondaryForms(clientUI&) {
  pending("close_secondary_forms");
}
void forceAccountLogout(clientUI&, const std::string&, const std::string&, bool) {
  pending("forced_logout");
}
// Returns false, meaning not handled, and unlike most functions here logs nothing.
bool handleAccountSessionTermination(clientUI&, const base::Error&) {
  return false;
}
void loadCachedSession(clientUI&, const serverConfig&) {
  pending("cached_session");
}
void startAutoRefresh(clientUI&) {
  pending("account_refresh");
}
// Does real work although startAutoRefresh only logs: it closes and clears the stop channel.
void stopAutoRefresh(clientUI& ui) {
  closeAndClear(ui.refreshStop);
}
void resetAccountWatch(accountSessionWatchCoordinator& watch) {
  // Raising the number, say from 4 to 5, lets a holder of the old one see that its watch is over.
  watch.generation++;
  watch.hasActive = false;
  watch.active = {};
}
// Returns an empty error, which counts as success, so a caller that checks it goes on without a
// tray.
base::Error createTray(clientUI&) {
  pending("tray");
  return {};
}
void hideToTray(clientUI&) {
  pending("tray");
}
void restoreFromTray(clientUI&) {
  pending("tray");
}
// Safe to repeat: resetting an empty ui.tray does nothing.
void disposeTray(clientUI& ui) {
  ui.tray.reset();
}
void showTrayBalloon(clientUI&, const std::string&, const std::string&) {
  pending("tray");
}

// Support and update checks.
void startSupportChecks(clientUI&) {
  pending("support_checks");
}
void stopSupportChecks(clientUI& ui) {
  closeAndClear(ui.supportStop);
}
void checkSupportUpdatesAsync(clientUI&) {
  pending("support_checks");
}
// The list, its ready flag and its ETag go together. A kept ETag could bring a "not modified"
// answer when there is no list left to reuse.
void invalidateSupportTickets(clientUI& ui) {
  ui.supportTickets.clear();
  ui.supportTicketsReady = false;
  ui.supportTicketsETag.clear();
}
// Leaves ui.supportUnread alone, so the badge drawn by paintSupportButton does not change here.
void updateSupportUnread(clientUI&, const std::vector<supportTicketSummary>&, bool) {
  pending("support_badge");
}
void startUpdateChecks(clientUI&) {
  pending("update_checks");
}
void stopUpdateChecks(clientUI& ui) {
  closeAndClear(ui.updateStop);
}
void checkForUpdateAsync(clientUI&, const std::string&) {
  pending("update_checks");
}
void showVersionNotice(clientUI&, const loginResponse&) {
  pending("version_notice");
}

}  // namespace tessaline
