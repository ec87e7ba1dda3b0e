/*
 * Moves the window between its signed-in and signed-out states. A reset raises the generation
 * counters, so that results still on their way from background work can be told as stale, then
 * empties the session, credentials, server list and support state and returns to the sign-in card.
 * Loading a cached session goes the other way: it builds an account response and a one-entry
 * server list from a saved record and shows the connection card. Widgets touched here may be null
 * and are then skipped.
 */
#include "vpn/client/cmd/tessaline/ui/account_reset_windows.h"

#include <utility>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QSignalBlocker>
#include <QWidget>

#include "vpn/client/cmd/tessaline/account/login.h"
#include "vpn/client/cmd/tessaline/account/protected_files.h"
#include "vpn/client/cmd/tessaline/account/service_endpoint.h"
#include "vpn/client/cmd/tessaline/ui/monitoring_windows.h"
#include "vpn/client/cmd/tessaline/ui/session_windows.h"
#include "vpn/client/cmd/tessaline/ui/status_windows.h"
#include "vpn/client/cmd/tessaline/ui/support_checks_windows.h"
#include "vpn/client/cmd/tessaline/ui/upkeep_windows.h"
#include "vpn/client/cmd/tessaline/ui/widget_style_windows.h"

namespace tessaline {
namespace {

void setText(QLabel* label, const std::string& text) {
  if (label) label->setText(qtText(text));
}

void forgetCredentials(clientUI& ui) {
  // Wiped before the struct is replaced, because assigning an empty one need not overwrite the old
  // characters.
  wipeSecret(ui.credentials.password);
  ui.credentials = {};
  ui.credentialsFingerprint.clear();
  ui.replacingAccountToken.clear();
}

void stopAccountWork(clientUI& ui) {
  stopMonitoring(ui);
  stopAutoRefresh(ui);
  resetAccountWatch(ui.accountWatch);
  ui.disconnectRetry = false;
  // Raising the counter marks a refresh still in flight as stale, so the busy flag can be cleared
  // at once without waiting for it.
  ui.serverRefreshGeneration++;
  ui.serverRefreshBusy = false;
}

void resetSupportState(clientUI& ui) {
  ui.supportFetchGeneration++;
  ui.supportCheckBusy = false;
  ui.supportFetchToken.clear();
  ui.supportFetchWaiters.clear();
  ui.supportOpenBusy = false;
  invalidateSupportTickets(ui);
  ui.lastSupportNotified.clear();
  updateSupportUnread(ui, {}, false);
}

void showSignInCard(clientUI& ui) {
  if (ui.passEdit) ui.passEdit->setText(qtText(ui.remembered.password));
  if (ui.nameEdit) ui.nameEdit->setText(qtText(ui.remembered.name));
  if (ui.rememberCheck) ui.rememberCheck->setChecked(ui.hasRemembered);
  if (ui.connectionCard) ui.connectionCard->hide();
  if (ui.authCard) ui.authCard->show();
}

}  // namespace

void resetAccountState(clientUI& ui, bool keepRememberedLogin) {
  ui.accountGeneration++;
  loadedLogin loaded;
  // A kept login is loaded anew from storage, not carried over from the window's own copy, which
  // is wiped below.
  if (keepRememberedLogin) loaded = loadRememberedLogin();
  stopAccountWork(ui);

  clearLastSession();
  if (!keepRememberedLogin) clearRememberedLogin();
  wipeSecret(ui.remembered.password);
  ui.remembered = {};
  if (loaded.found) {
    ui.remembered = {accountServiceEndpoint(), loaded.login.Name, loaded.login.Password};
    // ui.remembered has its own copy by now, so this one is wiped and not left behind in released
    // memory.
    wipeSecret(loaded.login.Password);
  }
  ui.hasRemembered = loaded.found;

  forgetCredentials(ui);
  ui.accountResponse = {};
  ui.servers.clear();
  ui.serverLabels.clear();
  ui.reachable = 0;
  if (ui.serverCombo) {
    // Without the blocker, clear() would signal an index change, and connected slots would run
    // while the account is only half reset.
    const QSignalBlocker quiet(ui.serverCombo);
    ui.serverCombo->clear();
  }

  // Has to follow the rebuilding of ui.remembered, since the card's fields and check box are
  // filled from it.
  showSignInCard(ui);
  setAccountName(ui, "");
  resetSupportState(ui);

  setText(ui.subscriptionLabel, "");
  setText(ui.serverValue, "—");
  setText(ui.locationValue, "—");
  updateControls(ui);
}

void switchAccount(clientUI& ui) {
  resetAccountState(ui, false);
  setStatus(ui, "VPN выключен", "Введите данные другого аккаунта.", mutedTextColor);
}

void loadCachedSession(clientUI& ui, const serverConfig& session) {
  // Changes go to a copy, so the caller's record keeps its saved gateway and fingerprint; the copy
  // gets the current service endpoint and no fingerprint.
  serverConfig record = session;
  record.AccountResolverGateway = accountServiceEndpoint();
  record.AccountResolverFingerprint.clear();

  loginResponse cached;
  cached.Name = record.AccountName;
  cached.Tariff = record.AccountTariff;
  cached.SubscriptionExpiresAt = record.AccountSubscriptionExpiresAt;
  cached.SubscriptionDaysRemaining = record.AccountSubscriptionDaysRemaining;
  cached.SubscriptionUnlimited = record.AccountSubscriptionUnlimited;
  cached.AccountToken = record.AccountManagementToken;
  ui.accountResponse = std::move(cached);

  std::string label = record.ServerName + " · сохранённая конфигурация";
  // The servers and their labels run in parallel, while the combo box has the automatic entry in
  // front: combo index 1 stands for servers[0].
  ui.servers = {record};
  ui.serverLabels = {label};
  ui.reachable = 1;
  if (ui.serverCombo) {
    const QSignalBlocker quiet(ui.serverCombo);
    ui.serverCombo->clear();
    ui.serverCombo->addItem(qtText("Автоматически — сохранённый сервер"));
    ui.serverCombo->addItem(qtText(label));
    ui.serverCombo->setCurrentIndex(0);
  }

  setAccountName(ui, record.AccountName);
  checkSupportUpdatesAsync(ui);
  setText(ui.subscriptionLabel,
          formatSubscriptionText(record.AccountTariff, record.AccountSubscriptionExpiresAt,
                                 record.AccountSubscriptionDaysRemaining,
                                 record.AccountSubscriptionUnlimited, wallClock::now()));
  if (ui.authCard) ui.authCard->hide();
  if (ui.connectionCard) ui.connectionCard->show();
  // Called by hand because the blocker silenced setCurrentIndex, and last, when the account, the
  // servers and the cards are all in place.
  onSelectionChanged(ui);
}

}  // namespace tessaline
