// The main road through the beta window: sign in, connect with its power
// button, disconnect, and find the host as it was.
#include <gtest/gtest.h>

#include "tests/ui_road_e2e/main_road_fixture.h"
#include "vpn/client/cmd/tessaline/ui/beta_nav_windows.h"
#include "vpn/client/cmd/tessaline/ui/session_windows.h"

namespace tessaline::uitest {
namespace {

namespace snap = testbed::snapshot;

// The platform name is set before the base SetUp runs, so whatever the base derives from platform_
// already sees the beta value.
class BetaMainRoad : public mainRoadFixture {
 protected:
  void SetUp() override {
    platform_ = "windows-beta";
    mainRoadFixture::SetUp();
  }
};

TEST_F(BetaMainRoad, SignInConnectAndDisconnectThroughTheBetaWindow) {
  const serverConfig s = node(0, "Рига");
  account({s});
  // Taken before the sign-in, so the final diff also covers anything signing in leaves on the
  // host, not just the tunnel.
  const snap::Lines before = hostNow();
  openAndSignIn();
  // A fatal assertion inside a helper returns from that helper only; without this check the test
  // would go on to dereference ui_ after a failed start.
  if (HasFatalFailure()) return;
  clientUI& ui = *ui_;
  ASSERT_EQ(ui.mw->windowTitle().toStdString(), "Korvestane VPN Beta");
  EXPECT_FALSE(ui.authCard->isVisible());
  EXPECT_TRUE(ui.connectionCard->isVisible());
  EXPECT_TRUE(ui.betaNewTicketBtn->isEnabled());
  // One server on the account gives two entries, and index 1 is the one that must connect to
  // "Рига".
  ASSERT_EQ(ui.serverCombo->count(), 2);
  ui.serverCombo->setCurrentIndex(1);

  connectAndWait("Активный протокол: AmneziaWG 2.0");
  if (HasFatalFailure()) return;
  EXPECT_EQ(shown(ui.serverValue), "Рига");
  EXPECT_EQ(shown(ui.externalIPValue), "203.0.113.10");
  EXPECT_FALSE(ui.serverCombo->isEnabled());
  EXPECT_TRUE(loadLastSession().has_value());
  expectTunnelledFrom(s);
  // The counter label changes some time after the traffic, hence a wait of up to 5 seconds and not
  // a single look.
  EXPECT_TRUE(waitUntil([&] { return shown(ui.downloadValue) != "↓ 0 Б"; }, 5000))
      << shown(ui.downloadValue);

  disconnectAndWait();
  if (HasFatalFailure()) return;
  EXPECT_EQ(ui.active, nullptr);
  EXPECT_TRUE(ui.serverCombo->isEnabled());
  snap::Diff d = snap::diff(before, hostNow());
  EXPECT_TRUE(d.empty()) << d.text();
}

}  // namespace
}  // namespace tessaline::uitest
