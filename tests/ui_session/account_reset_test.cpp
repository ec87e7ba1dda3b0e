// Leaving the account in the window: the reset with and without the
// remembered login, the account switch, and the offline state of a stored
// last session.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>

#include "tests/ui_session/session_world.h"
#include "vpn/client/cmd/tessaline/account/protected_files.h"
#include "vpn/client/cmd/tessaline/account/service_endpoint.h"
#include "vpn/client/cmd/tessaline/ui/account_reset_windows.h"
#include "vpn/client/cmd/tessaline/ui/session_windows.h"
#include "vpn/client/cmd/tessaline/ui/status_windows.h"
#include "vpn/client/cmd/tessaline/ui/upkeep_windows.h"

namespace tessaline {
namespace {

using testing::fileExists;
using testing::signedInClient;

// Starts each test from a signed-in window with as much account state as possible already set, so
// an expectation of "empty" or "false" after the reset proves that something was cleared and was
// not merely unset from the start.
class AccountReset : public testing::signedInTest {
 protected:
  void SetUp() override {
    testing::signedInTest::SetUp();
    if (HasFatalFailure()) return;
    saveLastSession(ui().servers.front());
    ASSERT_TRUE(fileExists(sessionFilePath()));
    // Gives the reset a running refresh and watch to end. The flags and texts below are set by
    // hand, with no request behind them.
    startAutoRefresh(ui());
    ui().serverRefreshBusy = true;
    ui().disconnectRetry = true;
    ui().supportFetchToken = "support token";
    ui().supportTicketsReady = true;
    ui().supportOpenBusy = true;
    ui().lastSupportNotified = "t1";
    ui().subscriptionLabel->setText("Тариф");
    ui().serverValue->setText("Сервер s1");
  }
};

TEST_F(AccountReset, MovesEveryGuardOnAndEmptiesTheAccountWithOrWithoutTheLogin) {
  // The second pass starts from the window the first one has already reset. It shows that a reset
  // of an empty account still moves the generations on, and that the remembered login goes when it
  // is not to be kept.
  for (bool keep : {true, false}) {
    SCOPED_TRACE(keep);
    // These calls return an error value, so false means success. Storing the login anew in each
    // pass gives both values of keep the same file to decide about.
    ASSERT_FALSE(
        saveRememberedLogin(accountServiceEndpoint(), client_->name(), testing::kPassword));
    // Read anew in each pass, because each reset must add exactly one. A number noted before the
    // reset then no longer matches, which is how late work of the old account can be told from
    // current work.
    uint64_t account = ui().accountGeneration, refresh = ui().serverRefreshGeneration,
             watch = ui().accountWatch.generation, support = ui().supportFetchGeneration;
    resetAccountState(ui(), keep);

    EXPECT_EQ(ui().accountGeneration, account + 1);
    EXPECT_EQ(ui().serverRefreshGeneration, refresh + 1);
    EXPECT_EQ(ui().accountWatch.generation, watch + 1);
    EXPECT_EQ(ui().supportFetchGeneration, support + 1);
    EXPECT_FALSE(ui().refreshStop);
    EXPECT_FALSE(ui().accountWatch.hasActive);
    EXPECT_FALSE(ui().serverRefreshBusy);
    EXPECT_FALSE(ui().disconnectRetry);
    EXPECT_FALSE(signedIn(ui()));
    EXPECT_TRUE(ui().servers.empty());
    EXPECT_TRUE(ui().serverLabels.empty());
    EXPECT_EQ(ui().reachable, 0);
    EXPECT_TRUE(ui().credentials.password.empty());
    EXPECT_EQ(ui().serverCombo->count(), 0);
    EXPECT_TRUE(ui().supportFetchToken.empty());
    EXPECT_FALSE(ui().supportTicketsReady);
    EXPECT_FALSE(ui().supportOpenBusy);
    EXPECT_TRUE(ui().lastSupportNotified.empty());
    EXPECT_TRUE(ui().subscriptionLabel->text().isEmpty());
    EXPECT_EQ(ui().serverValue->text().toStdString(), "—");
    EXPECT_EQ(ui().locationValue->text().toStdString(), "—");
    EXPECT_TRUE(ui().authCard->isVisible());
    EXPECT_FALSE(ui().connectionCard->isVisible());
    // The last session goes whatever keep says; that flag governs the remembered login alone.
    EXPECT_FALSE(fileExists(sessionFilePath()));

    // From here on the outcome follows keep: with true the file, the tick and both fields hold the
    // login, with false all of them are empty.
    EXPECT_EQ(fileExists(rememberedLoginPath()), keep);
    EXPECT_EQ(ui().hasRemembered, keep);
    EXPECT_EQ(ui().rememberCheck->isChecked(), keep);
    EXPECT_EQ(ui().nameEdit->text().toStdString(), keep ? client_->name() : "");
    EXPECT_EQ(ui().passEdit->text().toStdString(), keep ? testing::kPassword : "");
    if (keep) EXPECT_EQ(ui().remembered.gateway, accountServiceEndpoint());
  }
}

// A switch acts like a reset that keeps no login, and then puts its own request for the other
// account's data in the status line.
TEST_F(AccountReset, ASwitchForgetsTheLoginAndAsksForTheOtherAccount) {
  switchAccount(ui());
  EXPECT_FALSE(fileExists(rememberedLoginPath()));
  EXPECT_FALSE(fileExists(sessionFilePath()));
  EXPECT_TRUE(ui().nameEdit->text().isEmpty());
  EXPECT_TRUE(ui().passEdit->text().isEmpty());
  EXPECT_EQ(ui().statusTitle->text().toStdString(), "VPN выключен");
  EXPECT_EQ(ui().statusDetail->text().toStdString(), "Введите данные другого аккаунта.");
}

// The record differs from the signed-in client in name, token and gateway, so each value found in
// the window afterwards shows where it was taken from.
TEST(CachedSession, TakesTheAccountFromTheRecordAlone) {
  signedInClient client("cached");
  serverConfig record = testing::testServer("s1");
  record.AccountName = "alice";
  record.AccountTariff = "Годовой";
  record.AccountSubscriptionUnlimited = true;
  record.AccountManagementToken = "stored token";
  // A stored gateway and fingerprint must not decide whom the client talks to. Below, the server
  // carries the current service endpoint in place of "elsewhere.example:443", and the fingerprint
  // "ab" is dropped.
  record.AccountResolverGateway = "elsewhere.example:443";
  record.AccountResolverFingerprint = "ab";
  loadCachedSession(client.ui, record);

  clientUI& ui = client.ui;
  EXPECT_EQ(ui.accountResponse.Name, "alice");
  EXPECT_EQ(ui.accountResponse.AccountToken, "stored token");
  // The stored server goes into the window's own list, not into the account answer, which stays
  // without servers because the service has not given any.
  EXPECT_TRUE(ui.accountResponse.Servers.empty());
  ASSERT_EQ(ui.servers.size(), 1u);
  EXPECT_EQ(ui.servers[0].AccountResolverGateway, accountServiceEndpoint());
  EXPECT_TRUE(ui.servers[0].AccountResolverFingerprint.empty());
  EXPECT_EQ(ui.serverLabels, std::vector<std::string>{"Сервер s1 · сохранённая конфигурация"});
  EXPECT_EQ(ui.reachable, 1);
  // One stored server makes two rows, the automatic choice and the server itself, with the
  // automatic one selected.
  ASSERT_EQ(ui.serverCombo->count(), 2);
  EXPECT_EQ(ui.serverCombo->itemText(0).toStdString(), "Автоматически — сохранённый сервер");
  EXPECT_EQ(ui.serverCombo->itemText(1).toStdString(), "Сервер s1 · сохранённая конфигурация");
  EXPECT_EQ(ui.serverCombo->currentIndex(), 0);
  EXPECT_EQ(ui.accountName, "alice");
  EXPECT_EQ(ui.subscriptionLabel->text().toStdString(), "Тариф: Годовой · без ограничения");
  EXPECT_FALSE(ui.authCard->isVisible());
  EXPECT_TRUE(ui.connectionCard->isVisible());
  // No credentials, no upkeep: the caller adds those.
  EXPECT_TRUE(ui.credentials.name.empty());
  EXPECT_FALSE(ui.refreshStop);

  // Loading over the first record checks that nothing of "alice" survives. An empty tariff reads
  // "Не назначен", and 3 days without the unlimited flag read "осталось 3 дня", in the Russian
  // form for three.
  record.AccountName.clear();
  record.AccountTariff.clear();
  record.AccountSubscriptionUnlimited = false;
  record.AccountSubscriptionDaysRemaining = 3;
  loadCachedSession(ui, record);
  EXPECT_TRUE(ui.accountName.empty());
  EXPECT_EQ(ui.subscriptionLabel->text().toStdString(), "Тариф: Не назначен · осталось 3 дня");
}

}  // namespace
}  // namespace tessaline
