// The account dialog of a client connected through the real worker: no
// account switch while the tunnel is up, and removing this very device from
// the account ends the session here and stops the worker.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include <QLineEdit>

#include "tests/ui_account/dialog_driver.h"
#include "tests/ui_session_road/connected_session.h"
#include "vpn/client/cmd/tessaline/account/protected_files.h"
#include "vpn/client/cmd/tessaline/dialogs/dialog_entries_windows.h"

namespace tessaline {
namespace {

using namespace std::chrono_literals;
using accounttest::actInModal;
using accounttest::button;
using accounttest::labelWith;
using testing::fileExists;
using testing::settle;
using testing::shown;

using ConnectedAccount = testing::connectedSession;

TEST_F(ConnectedAccount, NoAccountSwitchWhileTheTunnelIsUp) {
  ASSERT_TRUE(connectNode());
  bool switchEnabled = true;
  ASSERT_TRUE(actInModal(
      "accountDialog",
      [&](QDialog* d) {
        switchEnabled = button(d, "Сменить аккаунт")->isEnabled();
        QTest::mouseClick(button(d, "Закрыть"), Qt::LeftButton);
      },
      [&] { beginOpenAccount(ui()); }));
  EXPECT_FALSE(switchEnabled);
  EXPECT_TRUE(ui().active);
}

TEST_F(ConnectedAccount, RemovingThisDeviceEndsTheSessionAndStopsTheWorker) {
  ::testbed::accountSessionDriver driver(service());
  startAutoRefresh(ui());
  ASSERT_TRUE(driver.waitForPendingWatches(1, 20s));
  auto t = connectNode();
  ASSERT_TRUE(t);
  ASSERT_TRUE(fileExists(rememberedLoginPath()));
  accounttest::answerBoxWith("Удалить устройство", true);

  ASSERT_TRUE(actInModal(
      "accountDialog",
      [&](QDialog* d) {
        QLabel* mine = nullptr;
        for (QLabel* l : d->findChildren<QLabel*>()) {
          if (l->text().endsWith(QString::fromUtf8(" · это устройство"))) mine = l;
        }
        ASSERT_NE(mine, nullptr);
        QTest::mouseClick(button(mine->parentWidget()->parentWidget(), "Удалить"), Qt::LeftButton);
      },
      [&] { beginOpenAccount(ui()); }));

  ASSERT_TRUE(settle([&] { return ui().accountLogoutInProgress; }, 20s));
  EXPECT_EQ(shown(ui().statusTitle), "Устройство удалено из аккаунта");
  EXPECT_TRUE(ui().authCard->isVisible());
  EXPECT_TRUE(ui().passEdit->text().isEmpty());
  EXPECT_FALSE(fileExists(rememberedLoginPath()));
  EXPECT_FALSE(ui().active);

  // The worker goes in the background, and the host is as it was.
  ASSERT_TRUE(settle([&] { return !ui().busy; }, 25s));
  EXPECT_FALSE(t->workerProcess.ok());
  EXPECT_FALSE(std::filesystem::exists(t->runMarkerPath));
  expectHostRestored();
  EXPECT_TRUE(service().devicesOf(client_->name()).empty());
}

}  // namespace
}  // namespace tessaline
