// The end of a signed-in period that the service decides: revoked and
// expired sessions found by the watch or the refresh, the forms closed over
// the main window, and a password change that ends only the old token.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <QDialog>
#include <QFileDialog>
#include <QLabel>
#include <QTimer>

#include "tests/ui_session/manual_clock.h"
#include "tests/ui_session/session_world.h"
#include "vpn/client/cmd/tessaline/account/account_api.h"
#include "vpn/client/cmd/tessaline/account/account_errors.h"
#include "vpn/client/cmd/tessaline/diag/diagnostic_windows.h"
#include "vpn/client/cmd/tessaline/ui/account_reset_windows.h"
#include "vpn/client/cmd/tessaline/ui/controller_windows.h"
#include "vpn/client/cmd/tessaline/ui/status_windows.h"
#include "vpn/client/cmd/tessaline/ui/upkeep_windows.h"

namespace tessaline {
namespace {

using namespace std::chrono_literals;
using testing::manualUpkeepClock;
using testing::settle;
using testing::signedInClient;

// A missing label reads as empty text, so a comparison fails in the test's report instead of
// crashing the run.
std::string text(const QLabel* label) {
  return label ? label->text().toStdString() : std::string();
}

bool rememberedLoginStored() {
  return testing::fileExists(rememberedLoginPath());
}

// The clock is a member of the fixture, so it is built before SetUp() signs the client in and
// outlives TearDown(). Tests move the upkeep time with advance() and need not wait for the real
// intervals.
class ForcedLogout : public testing::signedInTest {
 protected:
  manualUpkeepClock clock_;
};

TEST_F(ForcedLogout, ARevokedDeviceLeavesTheAccountAtOnceAndForgetsTheLogin) {
  testbed::accountSessionDriver driver(service());
  startAutoRefresh(ui());
  // The watch must be open before the revocation, because the answer to it carries the news. The
  // clock is not moved in between, so a logout within the two seconds cannot come from a timed
  // refresh.
  ASSERT_TRUE(driver.waitForPendingWatches(1, 20s));
  driver.revokeAccount(client_->name());
  ASSERT_TRUE(settle([&] { return ui().accountLogoutInProgress; }, 2s));

  EXPECT_EQ(text(ui().statusTitle), "Устройство удалено из аккаунта");
  EXPECT_EQ(text(ui().statusDetail),
            "VPN-сессия завершена. При повторном входе мы отправим письмо для подтверждения "
            "устройства.");
  EXPECT_TRUE(ui().authCard->isVisible());
  EXPECT_FALSE(ui().connectionCard->isVisible());
  EXPECT_TRUE(ui().passEdit->text().isEmpty());
  EXPECT_TRUE(ui().nameEdit->text().isEmpty());
  EXPECT_FALSE(ui().rememberCheck->isChecked());
  // A revoked device loses the remembered login as well: the fields, the tick and the file. An
  // expired session keeps them, as the next test shows.
  EXPECT_FALSE(rememberedLoginStored());
  EXPECT_FALSE(signedIn(ui()));
  EXPECT_TRUE(ui().servers.empty());
  EXPECT_EQ(ui().serverCombo->count(), 0);
  EXPECT_FALSE(ui().refreshStop);
  EXPECT_FALSE(ui().accountWatch.hasActive);
  EXPECT_FALSE(ui().busy);

  // A second report in the same period changes nothing.
  uint64_t generation = ui().accountGeneration;
  // The marker would be overwritten if the second report ran the logout again. Both calls still
  // return true: the error counts as handled although there is nothing left to do.
  ui().statusTitle->setText("marker");
  EXPECT_TRUE(handleAccountSessionTermination(ui(), errAccountSessionRevoked()));
  EXPECT_TRUE(handleAccountSessionTermination(ui(), errAccountSessionExpired()));
  EXPECT_EQ(ui().accountGeneration, generation);
  EXPECT_EQ(text(ui().statusTitle), "marker");
  // Nothing keeps running for the old account.
  clock_.advance(700s);
  EXPECT_EQ(driver.refreshes(), 0u);
  EXPECT_EQ(driver.watchesStarted(), 1u);
}

// Expiry ends the session but not the device's place in the account, so the login stays stored and
// the form is filled in, ready for signing in again.
TEST_F(ForcedLogout, AnExpiredSessionKeepsTheRememberedLogin) {
  testbed::accountSessionDriver driver(service());
  startAutoRefresh(ui());
  ASSERT_TRUE(driver.waitForPendingWatches(1, 20s));
  driver.expireAccount(client_->name());
  ASSERT_TRUE(settle([&] { return ui().accountLogoutInProgress; }, 2s));

  EXPECT_EQ(text(ui().statusTitle), "Сессия аккаунта завершена");
  EXPECT_EQ(ui().nameEdit->text().toStdString(), client_->name());
  EXPECT_EQ(ui().passEdit->text().toStdString(), testing::kPassword);
  EXPECT_TRUE(ui().rememberCheck->isChecked());
  EXPECT_TRUE(rememberedLoginStored());
  EXPECT_TRUE(ui().hasRemembered);
  EXPECT_FALSE(signedIn(ui()));
}

TEST_F(ForcedLogout, ARefreshThatFindsTheSessionRevokedLogsOut) {
  testbed::accountSessionDriver driver(service());
  // With the watch answered by 503, it cannot report the revocation, which leaves the periodic
  // refresh to find it.
  driver.refuseWatch(1000, 503);
  startAutoRefresh(ui());
  driver.revokeAccount(client_->name());
  // Makes a refresh due without waiting for it in real time.
  clock_.advance(70s);
  ASSERT_TRUE(settle([&] { return ui().accountLogoutInProgress; }));
  EXPECT_EQ(text(ui().statusTitle), "Устройство удалено из аккаунта");
  EXPECT_GE(driver.refreshes(), 1u);
}

// Other errors, and no error at all, must return false so that the caller goes on to handle them
// itself. The clientUI here never had a window opened, so the decision has to come before any use
// of the widgets. Each temporary lives until the end of its full expression, which covers the
// call.
TEST(HandleAccountSessionTermination, TakesOnlyTheTwoSessionEnds) {
  EXPECT_FALSE(handleAccountSessionTermination(*std::make_unique<clientUI>(),
                                               base::newError("сервис недоступен")));
  EXPECT_FALSE(handleAccountSessionTermination(*std::make_unique<clientUI>(), {}));
}

// A dialog over the main window, as the settings and rules dialogs are: it
// would save only when accepted.
struct openedDialog {
  // Points to a dialog on the stack of the function that runs it, so it is valid just while that
  // function is inside exec().
  QDialog* dialog = nullptr;
  // Neither Rejected (0) nor Accepted (1), so a dialog that never ran cannot pass for one that was
  // closed.
  int result = -1;
  bool saved = false;
};

// Builds three nested event loops: settings.exec() runs openRules, whose rules.exec() runs
// openFile, whose files.exec() runs the logout. Each exec() has to return before the one outside
// it can, so the test ends only if the logout closes all three dialogs.
TEST_F(ForcedLogout, ClosesTheFormsOverTheWindowInnermostFirstWithoutSaving) {
  openedDialog settingsDlg, rulesDlg;
  int fileResult = -1;
  bool loggedOut = false;

  auto openFile = [&] {
    QFileDialog files(rulesDlg.dialog, QString::fromUtf8("Выберите программу"));
    // Keeps the file dialog a Qt widget, which the application can find and close like the other
    // forms; a native one belongs to the platform.
    files.setOption(QFileDialog::DontUseNativeDialog);
    // A zero timer fires once an event loop runs, here the one inside files.exec(), so the logout
    // arrives while the dialog is already open. The captured locals remain valid because their
    // frames wait in exec().
    QTimer::singleShot(0, [&] {
      forceRevokedDeviceLogout(ui());
      loggedOut = true;
    });
    fileResult = files.exec();
  };
  auto openRules = [&] {
    QDialog rules(settingsDlg.dialog);
    rules.setWindowTitle(QString::fromUtf8("Правила трафика"));
    rulesDlg.dialog = &rules;
    QTimer::singleShot(0, openFile);
    rulesDlg.result = rules.exec();
    rulesDlg.saved = rulesDlg.result == QDialog::Accepted;
    // Cleared before the dialog leaves the stack, so that no pointer to it remains.
    rulesDlg.dialog = nullptr;
  };
  QDialog settings(ui().mw);
  settings.setWindowTitle(QString::fromUtf8("Настройки"));
  settingsDlg.dialog = &settings;
  QTimer::singleShot(0, openRules);
  settingsDlg.result = settings.exec();
  settingsDlg.saved = settingsDlg.result == QDialog::Accepted;

  // Without this check, dialogs that were rejected for another reason could look like the work of
  // the logout.
  ASSERT_TRUE(loggedOut);
  EXPECT_EQ(fileResult, QDialog::Rejected);
  EXPECT_EQ(rulesDlg.result, QDialog::Rejected);
  EXPECT_EQ(settingsDlg.result, QDialog::Rejected);
  EXPECT_FALSE(rulesDlg.saved);
  EXPECT_FALSE(settingsDlg.saved);
  EXPECT_TRUE(ui().mw->isVisible());

  auto log = readDiagnosticLog();
  ASSERT_TRUE(log.ok());
  // The log is written in the order of closing, so the positions of the three lines give that
  // order: the file dialog, then the rules, then the settings that own them.
  size_t file = log->find("revoked account closed secondary window \"Выберите программу\"");
  size_t rules = log->find("revoked account closed secondary window \"Правила трафика\"");
  size_t top = log->find("revoked account closed secondary window \"Настройки\"");
  ASSERT_NE(file, std::string::npos);
  ASSERT_NE(rules, std::string::npos);
  ASSERT_NE(top, std::string::npos);
  EXPECT_LT(file, rules);
  EXPECT_LT(rules, top);
}

TEST_F(ForcedLogout, AFormThatRefusesToCloseCannotHoldTheLogout) {
  struct stubborn : QWidget {
    // Ignoring the event makes Qt keep the window open, so each request to close it fails.
    void closeEvent(QCloseEvent* e) override { e->ignore(); }
  };
  stubborn form;
  form.setWindowTitle(QString::fromUtf8("Упрямое окно"));
  // Modal like a dialog inside exec(), so it stands over the main window in the same way.
  form.setWindowModality(Qt::ApplicationModal);
  form.show();
  forceRevokedDeviceLogout(ui());
  EXPECT_TRUE(form.isVisible());
  EXPECT_TRUE(ui().accountLogoutInProgress);
  EXPECT_EQ(text(ui().statusTitle), "Устройство удалено из аккаунта");
  auto log = readDiagnosticLog();
  ASSERT_TRUE(log.ok());
  size_t n = 0;
  // Each search starts one past the last match, so a mention is counted once.
  for (size_t at = log->find("Упрямое окно"); at != std::string::npos;
       at = log->find("Упрямое окно", at + 1)) {
    n++;
  }
  // The logout has to give up on a form after a bounded number of attempts. The exact count pins
  // that bound, and an endless loop would never get as far as this line.
  EXPECT_EQ(n, 16u);
}

// The worker start of a pending connect, played by the test: it comes up
// just as the logout cancels it, and its stop takes as long as the test says.
class PendingConnectLogout : public testing::signedInTest {
 protected:
  void SetUp() override {
    testing::signedInTest::SetUp();
    if (HasFatalFailure()) return;
    // Copied before the two operations are replaced, since the table is shared by the whole
    // process and TearDown() has to put it back.
    saved_ = connectionControllerOperations();
    // The stop operation captures these shared pointers by value and not the fixture, so a stop
    // that runs late still has valid objects to work with.
    auto stops = stops_;
    auto release = releaseStop_;
    auto failure = stopFailure_;
    connectionControllerOperations().startTunnel =
        [](std::string_view, const std::vector<serverConfig>&, std::string_view, bool, win::HWND,
           const serverConfig& server,
           const base::ContextPtr& cancel) -> base::Result<std::shared_ptr<tunnel>> {
      // Holds the start until the logout cancels the attempt and then reports success all the
      // same. This is the awkward case: a tunnel exists that nobody wants any more, and the
      // attempt itself has to stop it.
      cancel->wait();
      auto t = std::make_shared<tunnel>();
      t->activeConfig = server;
      t->activeTransport = "reality_direct";
      return t;
    };
    connectionControllerOperations().stopTunnel = [stops, release, failure](tunnel&) {
      // Counted before the wait, so the test can see that a stop has begun while it is still held
      // up.
      stops->fetch_add(1);
      release->recv();
      // Read at the end of the stop, so the test can change the result between its passes.
      return *failure;
    };
  }
  void TearDown() override {
    // Closing the channel first releases a stop that still waits in recv(), for example after an
    // assertion ended the test early. The real operations return last, so the client is taken down
    // with the stubs still in place.
    releaseStop_->close();
    testing::signedInTest::TearDown();
    connectionControllerOperations() = saved_;
  }

  connectionControllerOps saved_;
  std::shared_ptr<std::atomic<int>> stops_ = std::make_shared<std::atomic<int>>(0);
  // Room for one value lets trySend() succeed even if the stop has not reached recv() yet.
  std::shared_ptr<base::Channel<bool>> releaseStop_ = std::make_shared<base::Channel<bool>>(1);
  // A default error means success, so stops succeed until a test stores a failure here.
  std::shared_ptr<base::Error> stopFailure_ = std::make_shared<base::Error>();
};

TEST_F(PendingConnectLogout, WaitsForTheAttemptToStopWhatItStarted) {
  for (bool stopFails : {false, true}) {
    SCOPED_TRACE(stopFails);
    if (stopFails) {
      // The first pass left the window signed out with the logout flag set. Both are undone, so
      // that the second logout starts from the same state as the first.
      ASSERT_FALSE(client_->signIn());
      ui().accountLogoutInProgress = false;
      *stopFailure_ = base::newError("VPN-worker не подтвердил остановку");
    }
    // The counter runs on across the passes: the first expects it to go from 0 to 1, the second
    // from 1 to 2.
    int before = stops_->load();
    ui().serverCombo->setCurrentIndex(1);
    beginSelectedConnection(ui());
    // The attempt is now pending, with the start stub waiting for this cancellation.
    ASSERT_TRUE(ui().connectionCancel);
    forceRevokedDeviceLogout(ui());

    // The window has left the account; the clean-up still runs, under busy.
    EXPECT_EQ(text(ui().statusTitle), "Устройство удалено из аккаунта");
    EXPECT_TRUE(ui().authCard->isVisible());
    EXPECT_FALSE(ui().connectionCancel);
    EXPECT_TRUE(ui().busy);
    // The stop has begun and is held in recv(), which lets the next line check that busy lasts as
    // long as the stop does.
    ASSERT_TRUE(settle([&] { return stops_->load() == before + 1; }));
    EXPECT_TRUE(ui().busy);
    releaseStop_->trySend(true);
    ASSERT_TRUE(settle([&] { return !ui().busy; }));
    EXPECT_FALSE(ui().active);
    EXPECT_FALSE(ui().connectionDone);
    // Still one stop: the logout and the attempt must not both stop the same tunnel.
    EXPECT_EQ(stops_->load(), before + 1);
    // A failed stop replaces the logout message, since the user has to know that the VPN may still
    // be running. After a clean stop the logout message stays.
    if (stopFails) {
      EXPECT_EQ(text(ui().statusTitle), "Отключение не завершено");
      EXPECT_EQ(text(ui().statusDetail), "VPN-worker не подтвердил остановку");
    } else {
      EXPECT_EQ(text(ui().statusTitle), "Устройство удалено из аккаунта");
    }
  }
}

// The service ends the old token's session before the password change's
// answer (with the new token) reaches the window.
TEST_F(ForcedLogout, APasswordChangeEndsOnlyTheOldTokensWatch) {
  testbed::accountSessionDriver driver(service());
  startAutoRefresh(ui());
  ASSERT_TRUE(driver.waitForPendingWatches(1, 20s));
  std::string oldToken = client_->token();
  // Must come before the request. The service ends the old session first and answers afterwards,
  // and in between the end of the old token's watch would otherwise count as a logout.
  beginAccountTokenReplacement(ui(), oldToken);
  base::Result<std::string> changed = base::newError("not run");
  // Runs beside the test thread, which must go on settling the window while the request is under
  // way. The result is read after join(), so the two threads do not touch it at once.
  std::thread change([&] {
    changed = changeAccountPassword(accountServiceEndpoint(), "", oldToken, testing::kPassword,
                                    "new password 1", "new password 1");
  });
  // The watch's answer for the old token comes back first.
  ASSERT_TRUE(settle([&] { return !ui().accountWatch.hasActive; }));
  change.join();
  ASSERT_TRUE(changed.ok()) << changed.error().message();
  EXPECT_FALSE(ui().accountLogoutInProgress);
  EXPECT_TRUE(signedIn(ui()));

  // The dialog puts the new token in place.
  ui().accountResponse.AccountToken = *changed;
  for (serverConfig& s : ui().servers) s.AccountManagementToken = *changed;
  endAccountTokenReplacement(ui(), oldToken);
  // Brings on the next watch. Two started in all are the one for the old token and this one, and
  // the header below shows which token it carries.
  clock_.advance(35s);
  ASSERT_TRUE(driver.waitForWatchesStarted(2, 20s));
  ASSERT_TRUE(driver.waitForPendingWatches(1, 20s));
  auto watch = service().lastRequest(testbed::kWatchPath);
  ASSERT_TRUE(watch);
  bool newTokenWatched = false;
  for (const auto& [k, v] : watch->headers) {
    if (k == "Authorization") newTokenWatched = v == "Bearer " + *changed;
  }
  EXPECT_TRUE(newTokenWatched);
  EXPECT_FALSE(ui().accountLogoutInProgress);
}

// Walks the rule through its states: the current token counts and a foreign one does not; during a
// replacement the old token does not count either. Ending the replacement for a different token
// changes nothing. Ending it for the right one makes the token count again, since the account here
// still holds it.
TEST_F(ForcedLogout, AnEndReportedForAReplacedTokenNeverLogsOut) {
  std::string oldToken = client_->token();
  EXPECT_TRUE(sessionEndConcernsCurrentAccount(ui(), oldToken));
  EXPECT_FALSE(sessionEndConcernsCurrentAccount(ui(), "another token"));
  beginAccountTokenReplacement(ui(), oldToken);
  EXPECT_FALSE(sessionEndConcernsCurrentAccount(ui(), oldToken));
  endAccountTokenReplacement(ui(), "another token");
  EXPECT_FALSE(sessionEndConcernsCurrentAccount(ui(), oldToken));
  endAccountTokenReplacement(ui(), oldToken);
  EXPECT_TRUE(sessionEndConcernsCurrentAccount(ui(), oldToken));
}

}  // namespace
}  // namespace tessaline
