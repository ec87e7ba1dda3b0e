// Client features not built yet: each does nothing and says so in the log.
// A function leaves this file when its feature is built.
#include "vpn/client/cmd/tessaline/diag/diagnostic_windows.h"
#include "vpn/client/cmd/tessaline/ui/account_reset_windows.h"
#include "vpn/client/cmd/tessaline/ui/support_checks_windows.h"
#include "vpn/client/cmd/tessaline/ui/theme_windows.h"
#include "vpn/client/cmd/tessaline/ui/tray_windows.h"
#include "vpn/client/cmd/tessaline/ui/update_checks_windows.h"
#include "vpn/client/cmd/tessaline/ui/upkeep_windows.h"

namespace tessaline {
namespace {

void pending(const char* feature) {
  diagnosticLogf("client feature not available; feature=%s", feature);
}

}  // namespace

// Palette and window look: the light palette, no desktop theming.
colorRef accentColor = rgbColor(0x33, 0x6E, 0xF6), headerColor = rgbColor(0x0F, 0x17, 0x2A),
         windowColor = rgbColor(0xF3, 0xF6, 0xFB), surfaceColor = rgbColor(0xFF, 0xFF, 0xFF),
         inputColor = rgbColor(0xFF, 0xFF, 0xFF), textColor = rgbColor(0x1A, 0x23, 0x32),
         mutedTextColor = rgbColor(0x64, 0x74, 0x8B), successColor = rgbColor(0x16, 0xA3, 0x4A),
         warningColor = rgbColor(0xD9, 0x77, 0x06), errorColor = rgbColor(0xDC, 0x26, 0x26),
         disconnectColor = rgbColor(0xB9, 0x1C, 0x1C),
         versionTextColor = rgbColor(0xB4, 0xC2, 0xD9),
         updateCardColor = rgbColor(0xFF, 0xF4, 0xC7),
         updateCardTextColor = rgbColor(0x92, 0x40, 0x0E),
         updateButtonColor = rgbColor(0x25, 0x63, 0xEB),
         updateButtonTextColor = rgbColor(0xFF, 0xFF, 0xFF),
         updateButtonDisabledColor = rgbColor(0xCB, 0xD5, 0xE1),
         updateButtonDisabledTextColor = rgbColor(0x47, 0x55, 0x69);
bool darkThemeActive = false;
QColor toQColor(colorRef c) {
  return QColor(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF);
}
bool systemUsesDarkTheme() {
  return false;
}
bool themeModeIsDark(std::string_view) {
  return false;
}
void applyThemePalette(std::string_view) {
  pending("theme");
}
void applyWindowTheme(win::HWND, bool) {}
void applyControlTheme(win::HWND, bool) {}
std::string_view nativeControlThemeName(std::string_view, bool) {
  return "Explorer";
}
std::function<void()> installDarkListBoxColors(win::HWND) {
  return {};
}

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
bool handleAccountSessionTermination(clientUI&, const base::Error&) {
  return false;
}
void loadCachedSession(clientUI&, const serverConfig&) {
  pending("cached_session");
}
void startAutoRefresh(clientUI&) {
  pending("account_refresh");
}
void stopAutoRefresh(clientUI& ui) {
  closeAndClear(ui.refreshStop);
}
void resetAccountWatch(accountSessionWatchCoordinator& watch) {
  watch.generation++;
  watch.hasActive = false;
  watch.active = {};
}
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
void invalidateSupportTickets(clientUI& ui) {
  ui.supportTickets.clear();
  ui.supportTicketsReady = false;
  ui.supportTicketsETag.clear();
}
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
