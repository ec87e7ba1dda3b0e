// Leaving the client with a tunnel up, the whole run in process: the client
// starts with autostart and a stored last session, connects through the real
// worker, and whatever ends its loop, every timer stops, the tunnel stops and
// the host ends as it was before the client started.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>

#include <QApplication>
#include <QLabel>
#include <QTimer>
#include <QWidget>

#include "tests/ui_session/manual_clock.h"
#include "tests/ui_session_road/connected_session.h"
#include "vpn/client/cmd/tessaline/account/login.h"
#include "vpn/client/cmd/tessaline/gui/gui_windows.h"
#include "vpn/client/cmd/tessaline/ui/background_windows.h"
#include "vpn/client/cmd/tessaline/ui/session_windows.h"
#include "vpn/client/cmd/tessaline/ui/signin_windows.h"

namespace tessaline {
namespace {

using namespace std::chrono_literals;
using testing::settle;

// The client's main window, once it is there.
QWidget* mainWindow() {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->windowTitle() == QStringLiteral("Korvestane VPN") && w->isWindow()) return w;
  }
  return nullptr;
}

bool windowShows(const std::string& text) {
  QWidget* w = mainWindow();
  if (!w) return false;
  for (QLabel* l : w->findChildren<QLabel*>()) {
    if (l->text().toStdString() == text) return true;
  }
  return false;
}

class Leaving : public testing::sessionRoadFixture {
 protected:
  std::string settingsJSON() const override {
    return R"({"kill_switch": false, "autostart": true)" + extraSettings() + "}";
  }
  virtual std::string extraSettings() const { return ""; }

  void SetUp() override {
    sessionRoadFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    storeLastSession();
  }

  // The session a sign-in of this device left for the next start.
  void storeLastSession() {
    auto identity = loadOrCreateDeviceIdentity(accountServiceEndpoint(), name_);
    ASSERT_TRUE(identity.ok()) << identity.error().message();
    loginDeviceInfo device{identity->publicKey, identity->installationID, "Test PC"};
    auto answer =
        loginWithInstallationID(accountServiceEndpoint(), name_, testing::kPassword, "", device);
    ASSERT_TRUE(answer.ok()) << answer.error().message();
    ASSERT_EQ(answer->Servers.size(), 1u);
    serverConfig session = answer->Servers.front();
    rememberAccount(session, *answer, identity->privateKey, accountServiceEndpoint(), "");
    saveLastSession(session);
  }

  // Runs the client until it leaves; leave runs on its UI thread once the
  // tunnel is up. False when the tunnel never came up.
  bool runClientAndLeave(const std::function<void()>& leave) {
    bool connected = false;
    QTimer::singleShot(0, [&] {
      connected = settle([] { return windowShows("VPN защищает соединение"); }, 120s);
      if (connected) {
        leave();
      } else {
        QCoreApplication::exit(1);
      }
    });
    runGUI(nullptr);
    return connected;
  }

  std::vector<std::string> loopExits() {
    std::vector<std::string> out;
    for (const std::string& m : logMessages()) {
      if (m.rfind("GUI message loop exited;", 0) == 0) out.push_back(m);
    }
    return out;
  }

  // Every timer of the run is stopped, no background task of it is left,
  // and the tunnel is gone with all it changed.
  void expectLeftClean(const testing::manualUpkeepClock& clock) {
    EXPECT_EQ(clock.armed(), 0u);
    EXPECT_TRUE(waitForBackgroundTasks(15s));
    for (const std::string& m : logMessages()) {
      EXPECT_EQ(m.find("shutdown tunnel cleanup failed"), std::string::npos) << m;
    }
    expectHostRestored();
  }
};

TEST_F(Leaving, CtrlCStopsEveryTimerAndTheTunnel) {
  testing::manualUpkeepClock clock;
  ASSERT_TRUE(runClientAndLeave([] { ::kill(::getpid(), SIGINT); }));
  auto exits = loopExits();
  ASSERT_EQ(exits.size(), 1u);
  EXPECT_EQ(exits[0],
            "GUI message loop exited; code=0 exit_requested=true restart_requested=false "
            "tunnel_active=true close_to_tray=true");
  expectLeftClean(clock);
}

}  // namespace
}  // namespace tessaline
