// The testbed's account service and an AmneziaWG node inside a client
// namespace of its own, an account of the service whose one server is that
// node and whose device key the node knows, and the host's state before the
// test connects; with a client signed in to it the way the sign-in leaves one.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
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

class sessionRoadFixture : public roadtest::roadFixture {
 protected:
  void SetUp() override {
    roadFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    server_ = node(0, "node");
    // Started here, inside the client namespace, before the client first
    // looks at its endpoint.
    ASSERT_TRUE(sessionWorld::get().ready());
    name_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    addAccount(name_, {server_});
    seedDeviceKey();
    if (HasFatalFailure()) return;
    service().setWatchHold(std::chrono::seconds(60));
    before_ = hostNow();
  }

  ::testbed::accountService& service() { return sessionWorld::get().service(); }

  // The host is as before the connection.
  void expectHostRestored() {
    auto d = tessaline::testbed::snapshot::diff(before_, hostNow());
    EXPECT_TRUE(d.empty()) << d.text();
  }

  serverConfig server_;
  std::string name_;
  tessaline::testbed::snapshot::Lines before_;

 private:
  // The device key the node knows (the fixture's own) is the account's, as
  // if this device had signed in before.
  void seedDeviceKey() {
    auto path = accountDeviceKeyFilePath(accountServiceEndpoint(), name_);
    ASSERT_TRUE(path.ok()) << path.error().message();
    auto release = acquireDeviceIdentityLock();
    ASSERT_TRUE(release.ok()) << release.error().message();
    deviceKey key;
    std::copy(ours_.begin(), ours_.end(), key.begin());
    base::Error saved = saveDeviceKeyAtLocked(*path, key);
    (void)(*release)();
    ASSERT_FALSE(saved) << saved.message();
  }
};

class connectedSession : public sessionRoadFixture {
 protected:
  void SetUp() override {
    sessionRoadFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    client_ = std::make_unique<signedInClient>(name_);
    ASSERT_FALSE(client_->signIn());
    ASSERT_FALSE(saveRememberedLogin(accountServiceEndpoint(), name_, kPassword));
  }
  void TearDown() override {
    if (client_ && client_->ui.active) tunnels_.push_back(client_->ui.active);
    client_.reset();
    sessionRoadFixture::TearDown();
  }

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

  std::unique_ptr<signedInClient> client_;
};

}  // namespace tessaline::testing
