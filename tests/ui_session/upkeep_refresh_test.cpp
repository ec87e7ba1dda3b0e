// One account refresh against the testbed: what it keeps, what it replaces,
// and the results it drops.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <QComboBox>
#include <QLabel>

#include "tests/ui_session/session_world.h"
#include "vpn/client/cmd/tessaline/account/server_ping.h"
#include "vpn/client/cmd/tessaline/diag/diagnostic_windows.h"
#include "vpn/client/cmd/tessaline/ui/status_windows.h"
#include "vpn/client/cmd/tessaline/ui/upkeep_windows.h"

namespace tessaline {
namespace {

using namespace std::chrono_literals;
using testing::settle;
using testing::signedInClient;
using testing::testServer;

// Each test starts with servers s1 and s2 and a combo box whose entry 0 is the automatic choice,
// so server i sits at combo index i + 1.
class UpkeepRefresh : public testing::signedInTest {
 protected:
  // The busy flag is set before the call returns, so checking it at once catches a refresh that
  // was skipped. The result is applied on the UI thread, which is why settle has to run its queue.
  void refreshOnce() {
    refreshServerSessionAsync(ui());
    ASSERT_TRUE(ui().serverRefreshBusy);
    ASSERT_TRUE(settle([&] { return !ui().serverRefreshBusy; }));
  }
  std::string comboItem(int i) { return ui().serverCombo->itemText(i).toStdString(); }
};

TEST_F(UpkeepRefresh, AnUnchangedConfigurationKeepsTheServersAndStampsThemAgain) {
  ui().serverCombo->setCurrentIndex(2);
  refreshOnce();
  // Shows that the service was really asked; several values below would look the same if nothing
  // had been sent.
  ASSERT_TRUE(service().lastRequest(testbed::kSessionPath));
  ASSERT_EQ(ui().servers.size(), 2u);
  EXPECT_EQ(ui().servers[0].stableID(), "s1");
  EXPECT_EQ(ui().servers[0].AccountTariff, "Базовый");
  EXPECT_TRUE(ui().servers[1].AccountSubscriptionUnlimited);
  EXPECT_EQ(ui().servers[1].AccountManagementToken, client_->token());
  EXPECT_FALSE(ui().servers[1].WGPrivateKey.empty());
  // Measured labels stay while the service reports the servers usable.
  EXPECT_EQ(ui().serverLabels[0], "Сервер s1 (25 мс)");
  // signIn counts up from 20 in steps of 5, which gives s1 25 ms and s2 30 ms.
  EXPECT_EQ(ui().serverLabels[1], "Сервер s2 (30 мс)");
  EXPECT_EQ(ui().reachable, 2);
  EXPECT_EQ(ui().serverCombo->count(), 3);
  EXPECT_EQ(comboItem(0), "Автоматически — лучший доступный");
  EXPECT_EQ(ui().serverCombo->currentIndex(), 2);
  EXPECT_EQ(ui().metadataRefreshFailures.load(), 0);
}

TEST_F(UpkeepRefresh, ANewServerListKeepsTheChosenServerAndRelabelsOnlyTheUnusable) {
  serverConfig s1 = testServer("s1"), s2 = testServer("s2"), s3 = testServer("s3");
  // testServer builds a healthy server, so s1 has to be marked unusable by hand.
  s1.HealthReachable = false;
  s1.HealthRealityOk = false;
  s1.HealthState = "down";
  testbed::accountSessionDriver driver(service());
  // The last argument sets the order the client must show: s3, s2, s1. The choice, s2, is
  // therefore at combo index 2 both before and after.
  driver.setServers(client_->name(), {s1, s2, s3}, {"s3", "s2", "s1"});
  ui().serverCombo->setCurrentIndex(2);  // s2
  refreshOnce();

  ASSERT_EQ(ui().servers.size(), 3u);
  EXPECT_EQ(ui().servers[0].stableID(), "s3");
  EXPECT_EQ(ui().servers[1].stableID(), "s2");
  EXPECT_EQ(ui().servers[2].stableID(), "s1");
  // s3 has never been measured and shows its name alone, while s2 keeps its time because labels
  // follow the server's ID and not its position.
  EXPECT_EQ(ui().serverLabels[0], "Сервер s3");
  EXPECT_EQ(ui().serverLabels[1], "Сервер s2 (30 мс)");
  // The expected text comes from the client's own label function, given no measurement and both
  // flags false, so this test does not fix the wording.
  pingedServer unusable{ui().servers[2], {}, false, false};
  EXPECT_EQ(ui().serverLabels[2], pingedServerLabel(unusable));
  EXPECT_EQ(ui().reachable, 2);
  EXPECT_EQ(ui().serverCombo->currentIndex(), 2);
  EXPECT_EQ(comboItem(2), "Сервер s2 (30 мс)");
}

TEST_F(UpkeepRefresh, TheEndOfTheSubscriptionEmptiesTheServerList) {
  testbed::accountSessionDriver driver(service());
  driver.endSubscription(client_->name());
  refreshOnce();
  EXPECT_TRUE(ui().servers.empty());
  EXPECT_TRUE(ui().serverLabels.empty());
  // The automatic entry goes too: one notice replaces the whole list.
  ASSERT_EQ(ui().serverCombo->count(), 1);
  EXPECT_EQ(comboItem(0), "VPN недоступен — нужна подписка");
  EXPECT_EQ(ui().subscriptionLabel->text().toStdString(), "Подписка закончилась 01.01.2000");
  // Losing the subscription is not a logout; the account stays signed in.
  EXPECT_TRUE(signedIn(ui()));
}

TEST_F(UpkeepRefresh, AFailedRefreshKeepsEverythingAndCountsTheFailure) {
  testbed::accountSessionDriver driver(service());
  // Only one refresh is refused, so the second one below succeeds and must bring the failure count
  // back to zero.
  driver.refuseRefresh(1);
  auto servers = ui().servers;
  auto labels = ui().serverLabels;
  refreshOnce();
  EXPECT_EQ(ui().servers, servers);
  EXPECT_EQ(ui().serverLabels, labels);
  EXPECT_EQ(ui().metadataRefreshFailures.load(), 1);
  EXPECT_FALSE(ui().accountLogoutInProgress);
  refreshOnce();
  EXPECT_EQ(ui().metadataRefreshFailures.load(), 0);
}

// Both guards act before a generation is taken, so the generation counter shows how many refreshes
// really started.
TEST_F(UpkeepRefresh, StartsNothingWhileBusyOrWhileAnotherRuns) {
  ui().busy = true;
  refreshServerSessionAsync(ui());
  EXPECT_FALSE(ui().serverRefreshBusy);
  EXPECT_EQ(ui().serverRefreshGeneration, 0u);
  ui().busy = false;

  testbed::accountSessionDriver driver(service());
  // The delay keeps the first refresh in flight while the second call is made.
  driver.delayRefresh(300ms);
  refreshServerSessionAsync(ui());
  refreshServerSessionAsync(ui());
  EXPECT_EQ(ui().serverRefreshGeneration, 1u);
  ASSERT_TRUE(settle([&] { return !ui().serverRefreshBusy; }));
  EXPECT_EQ(driver.refreshes(), 1u);
}

TEST_F(UpkeepRefresh, ResultsOfAnOlderRefreshOrAnotherTokenAreDropped) {
  testbed::accountSessionDriver driver(service());
  driver.delayRefresh(300ms);
  // Makes the answer differ from what the client holds: if a dropped result were applied after
  // all, the two servers would vanish.
  driver.endSubscription(client_->name());

  // A newer refresh took over: the old result touches nothing, busy included.
  refreshServerSessionAsync(ui());
  // Has the effect of a newer refresh without sending one: the request in flight carries
  // generation 1 while the current one is now 2.
  ui().serverRefreshGeneration++;
  ASSERT_TRUE(waitForBackgroundTasks(20s));
  // The busy flag cannot signal the end here, since a stale result leaves it set for the newer
  // refresh. The log line is what shows that the result arrived and was dropped.
  ASSERT_TRUE(settle([&] {
    auto log = readDiagnosticLog();
    return log.ok() && log->find("discarded stale server list refresh; generation=1 current=2") !=
                           std::string::npos;
  }));
  EXPECT_TRUE(ui().serverRefreshBusy);
  EXPECT_EQ(ui().servers.size(), 2u);

  // The token changed under a current refresh: dropped, busy cleared.
  ui().serverRefreshBusy = false;
  refreshServerSessionAsync(ui());
  std::string token = ui().accountResponse.AccountToken;
  // The UI queue has not run since the refresh began, so its result can only be looked at after
  // this change. Its generation is still current, and the token alone rules it out.
  ui().accountResponse.AccountToken = "replaced";
  ASSERT_TRUE(settle([&] { return !ui().serverRefreshBusy; }));
  EXPECT_EQ(ui().servers.size(), 2u);
  EXPECT_EQ(ui().serverCombo->count(), 3);

  // Tokens are compared without surrounding spaces, and blank ones never match, not even each
  // other. Generation 3 against 4 is too old whatever the tokens.
  EXPECT_TRUE(serverRefreshResultIsCurrent(4, 4, " t ", "t"));
  EXPECT_FALSE(serverRefreshResultIsCurrent(3, 4, "t", "t"));
  EXPECT_FALSE(serverRefreshResultIsCurrent(4, 4, " ", " "));
  EXPECT_FALSE(serverRefreshResultIsCurrent(4, 4, "t", "u"));
  (void)token;
}

TEST_F(UpkeepRefresh, IsSkippedWithoutADeviceKey) {
  // The servers carry a copy of the device key, and the stored identity is looked up by account
  // name. Both have to be out of reach for the refresh to be skipped.
  for (serverConfig& s : ui().servers) s.WGPrivateKey.clear();
  ui().accountResponse.Name = "someone-without-a-key";
  refreshServerSessionAsync(ui());
  // No settle is needed: the skip is decided within the call itself, before anything is sent.
  EXPECT_FALSE(ui().serverRefreshBusy);
  auto log = readDiagnosticLog();
  ASSERT_TRUE(log.ok());
  EXPECT_NE(log->find("server list refresh skipped: persisted device key is unavailable"),
            std::string::npos);
  EXPECT_FALSE(service().lastRequest(testbed::kSessionPath));
}

}  // namespace
}  // namespace tessaline
