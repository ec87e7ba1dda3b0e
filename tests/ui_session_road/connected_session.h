// A client signed in to the testbed's account service and connected through
// the real worker to a testbed AmneziaWG node, inside a client namespace of
// its own; the host's state before the connection is kept to compare.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "tests/ui_session/session_world.h"
#include "tests/worker_control/road_fixture.h"
#include "vpn/client/cmd/tessaline/account/device_identity.h"
#include "vpn/client/cmd/tessaline/ui/controller_windows.h"
#include "vpn/client/cmd/tessaline/ui/status_windows.h"

namespace tessaline::testing {

inline std::string shown(const QLabel* label) {
  return label ? label->text().toStdString() : std::string();
}

class connectedSession : public roadtest::roadFixture {
 protected:
  void SetUp() override {
    roadFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    server_ = node(0, "node");
    // Started here, inside the client namespace, before the client first
    // looks at its endpoint.
    ASSERT_TRUE(sessionWorld::get().ready());
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    seedDeviceKey(name);
    if (HasFatalFailure()) return;
    client_ = std::make_unique<signedInClient>(name, std::vector<serverConfig>{server_});
    ASSERT_FALSE(client_->signIn());
    ASSERT_FALSE(saveRememberedLogin(accountServiceEndpoint(), name, kPassword));
    service().setWatchHold(std::chrono::seconds(60));
    before_ = hostNow();
  }
  void TearDown() override {
    if (client_ && client_->ui.active) tunnels_.push_back(client_->ui.active);
    client_.reset();
    roadFixture::TearDown();
  }

  ::testbed::accountService& service() { return sessionWorld::get().service(); }
  clientUI& ui() { return client_->ui; }

  // The power button's press with the node chosen; waits for the tunnel.
  std::shared_ptr<tunnel> connectNode() {
    ui().serverCombo->setCurrentIndex(1);
    togglePower(ui());
    bool up = settle([&] { return ui().active && !ui().busy; }, std::chrono::seconds(120));
    EXPECT_TRUE(up) << shown(ui().statusTitle) << " / " << shown(ui().statusDetail);
    if (!up) return nullptr;
    EXPECT_EQ(shown(ui().statusTitle), "VPN защищает соединение");
    tunnels_.push_back(ui().active);
    return ui().active;
  }

  // The host is as before the connection.
  void expectHostRestored() {
    auto d = tessaline::testbed::snapshot::diff(before_, hostNow());
    EXPECT_TRUE(d.empty()) << d.text();
  }

 private:
  // The device key the node knows (the fixture's own) is the account's, as
  // if this device had signed in before.
  void seedDeviceKey(const std::string& name) {
    auto path = accountDeviceKeyFilePath(accountServiceEndpoint(), name);
    ASSERT_TRUE(path.ok()) << path.error().message();
    auto release = acquireDeviceIdentityLock();
    ASSERT_TRUE(release.ok()) << release.error().message();
    deviceKey key;
    std::copy(ours_.begin(), ours_.end(), key.begin());
    base::Error saved = saveDeviceKeyAtLocked(*path, key);
    (void)(*release)();
    ASSERT_FALSE(saved) << saved.message();
  }

 protected:
  serverConfig server_;
  std::unique_ptr<signedInClient> client_;
  tessaline::testbed::snapshot::Lines before_;
};

}  // namespace tessaline::testing
