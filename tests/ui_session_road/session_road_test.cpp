// The end of a connected session as the window lives it, with the real
// worker: the service revokes or expires the device, the user disconnects,
// and a worker that cannot confirm its stop is repaired by the next press.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>

#include <QLineEdit>
#include <QWidget>

#include "platform/winsim/sim_control.h"
#include "tests/ui_session_road/connected_session.h"
#include "vpn/client/cmd/tessaline/account/account_errors.h"
#include "vpn/client/cmd/tessaline/account/protected_files.h"
#include "vpn/client/cmd/tessaline/ui/account_reset_windows.h"
#include "vpn/client/cmd/tessaline/ui/session_windows.h"
#include "vpn/client/cmd/tessaline/ui/upkeep_windows.h"

namespace tessaline {
namespace {

using namespace std::chrono_literals;
using testing::fileExists;
using testing::settle;
using testing::shown;

using SessionRoad = testing::connectedSession;

TEST_F(SessionRoad, ARevokeWhileConnectedLeavesTheAccountAtOnceAndStopsTheWorker) {
  ::testbed::accountSessionDriver driver(service());
  startAutoRefresh(ui());
  ASSERT_TRUE(driver.waitForPendingWatches(1, 20s));
  auto t = connectNode();
  ASSERT_TRUE(t);

  driver.revokeAccount(client_->name());
  ASSERT_TRUE(settle([&] { return ui().accountLogoutInProgress; }, 2s));
  EXPECT_EQ(shown(ui().statusTitle), "Устройство удалено из аккаунта");
  EXPECT_TRUE(ui().authCard->isVisible());
  EXPECT_TRUE(ui().passEdit->text().isEmpty());
  EXPECT_FALSE(fileExists(rememberedLoginPath()));
  EXPECT_FALSE(ui().active);

  // The worker goes in the background, and the host is as it was.
  ASSERT_TRUE(settle([&] { return !ui().busy; }, 25s));
  EXPECT_EQ(shown(ui().statusTitle), "Устройство удалено из аккаунта");
  EXPECT_FALSE(t->workerProcess.ok());
  EXPECT_FALSE(std::filesystem::exists(t->runMarkerPath));
  expectHostRestored();

  // A second report of the same period changes nothing.
  uint64_t generation = ui().accountGeneration;
  EXPECT_TRUE(handleAccountSessionTermination(ui(), errAccountSessionRevoked()));
  EXPECT_EQ(ui().accountGeneration, generation);
  EXPECT_FALSE(ui().busy);
}

TEST_F(SessionRoad, AnExpiryWhileConnectedKeepsTheRememberedLogin) {
  ::testbed::accountSessionDriver driver(service());
  startAutoRefresh(ui());
  ASSERT_TRUE(driver.waitForPendingWatches(1, 20s));
  auto t = connectNode();
  ASSERT_TRUE(t);
  driver.expireAccount(client_->name());
  ASSERT_TRUE(settle([&] { return ui().accountLogoutInProgress; }, 2s));
  EXPECT_EQ(shown(ui().statusTitle), "Сессия аккаунта завершена");
  EXPECT_EQ(ui().passEdit->text().toStdString(), testing::kPassword);
  EXPECT_TRUE(fileExists(rememberedLoginPath()));
  ASSERT_TRUE(settle([&] { return !ui().busy; }, 25s));
  EXPECT_FALSE(t->workerProcess.ok());
  expectHostRestored();
}

TEST_F(SessionRoad, ALogoutDuringAPendingConnectLeavesNoWorker) {
  ui().serverCombo->setCurrentIndex(1);
  togglePower(ui());
  ASSERT_TRUE(ui().connectionCancel);
  // Once the worker is started, so that the attempt has one to give up.
  ASSERT_TRUE(settle([&] { return winsim::sim::uacPromptsShown() > 0; }, 30s));
  forceRevokedDeviceLogout(ui());
  EXPECT_EQ(shown(ui().statusTitle), "Устройство удалено из аккаунта");
  EXPECT_TRUE(ui().busy);
  ASSERT_TRUE(settle([&] { return !ui().busy; }, 60s));
  EXPECT_EQ(shown(ui().statusTitle), "Устройство удалено из аккаунта") << shown(ui().statusDetail);
  EXPECT_FALSE(ui().active);
  EXPECT_FALSE(ui().connectionDone);
  expectHostRestored();
}

TEST_F(SessionRoad, ADisconnectShowsTheWayDownAndForgetsTheLastSession) {
  auto t = connectNode();
  ASSERT_TRUE(t);
  ASSERT_TRUE(fileExists(sessionFilePath()));
  togglePower(ui());
  EXPECT_EQ(shown(ui().statusTitle), "Отключение");
  EXPECT_TRUE(ui().busy);
  ASSERT_TRUE(settle([&] { return !ui().busy; }, 25s));
  EXPECT_EQ(shown(ui().statusTitle), "VPN выключен");
  EXPECT_EQ(shown(ui().statusDetail),
            "Серверы сохранены — можно подключиться снова без повторного входа.");
  EXPECT_FALSE(ui().active);
  EXPECT_FALSE(fileExists(sessionFilePath()));
  EXPECT_TRUE(signedIn(ui()));
  expectHostRestored();
}

TEST_F(SessionRoad, AnUnconfirmedDisconnectFailsAndTheNextPressRepairsWithOnePrompt) {
  auto t = connectNode();
  ASSERT_TRUE(t);
  // A worker that can no longer answer: the stop waits its whole 20 s.
  killWorker(*t);
  if (HasFatalFailure()) return;
  togglePower(ui());
  ASSERT_TRUE(settle([&] { return !ui().busy; }, 30s));
  EXPECT_EQ(shown(ui().statusTitle), "Отключение не завершено");
  EXPECT_EQ(ui().active, t);
  EXPECT_TRUE(ui().disconnectRetry);

  const uint64_t prompts = winsim::sim::uacPromptsShown();
  togglePower(ui());
  EXPECT_EQ(shown(ui().statusTitle), "Отключение");
  ASSERT_TRUE(settle([&] { return !ui().busy; }, 30s));
  EXPECT_EQ(shown(ui().statusTitle), "VPN выключен") << shown(ui().statusDetail);
  EXPECT_FALSE(ui().active);
  EXPECT_EQ(winsim::sim::uacPromptsShown(), prompts + 1);
  expectRestoredAfterCrash(before_, tessaline::testbed::Topology::vpnNodeAddresses()[0]);
}

}  // namespace
}  // namespace tessaline
