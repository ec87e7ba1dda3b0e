// A fresh simulated host in a testbed client namespace, the account service
// on its loopback, AmneziaWG nodes in the ISP namespace and the window of the
// client: the whole main road as a user walks it.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/wg/crypto.h"
#include "testbed/account-service/account_service.h"
#include "tests/ui_road/window_fixture.h"
#include "tests/worker_control/road_fixture.h"
#include "vpn/client/cmd/tessaline/account/device_identity.h"
#include "vpn/client/cmd/tessaline/account/service_trust.h"
#include "vpn/client/cmd/tessaline/ui/controller_windows.h"

namespace tessaline::uitest {

// The same in every test's namespace, so the endpoint the client reads once
// per process is right for each. Each test runs in a process of its own (as
// CTest runs them): the account calls' connections are pooled per process,
// and one to an earlier test's namespace leads nowhere.
inline constexpr int kServicePort = 18443;

class mainRoadFixture : public roadtest::roadFixture, protected windowDriver {
 protected:
  void SetUp() override {
    roadFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ::setenv("TESSALINE_EXTERNAL_IP_SERVICES", testbed::Topology::externalIPServiceURL().c_str(),
             1);
    ::setenv("TESSALINE_SERVICE_ENDPOINT", ("127.0.0.1:" + std::to_string(kServicePort)).c_str(),
             1);
    ::testbed::accountService::options opts;
    opts.port = kServicePort;
    opts.caFile = (root_ / "service-ca.pem").string();
    auto svc = ::testbed::accountService::start(opts);
    ASSERT_TRUE(svc.ok()) << svc.error().message();
    service_ = std::move(*svc);
    ASSERT_EQ(accountServiceEndpoint(), service_->gateway());
    // The worker's probes shake hands with a TLS server of the internet host;
    // the roots that verify it verify the service as well, as a public chain.
    healthTargetAndSchedule("250,250,10000");
    if (HasFatalFailure()) return;
    setTrustedRootsFile("");
    std::ofstream(root_ / "ca.pem", std::ios::app) << service_->caPEM();
  }
  void TearDown() override {
    closeWindow();
    if (service_) service_->stop();
    service_.reset();
    ::unsetenv("TESSALINE_EXTERNAL_IP_SERVICES");
    roadFixture::TearDown();
  }

  // The account with these servers; the device key the nodes know is the
  // device's own key for it.
  void account(const std::vector<serverConfig>& servers) {
    ::testbed::accountFixture a;
    a.name = name_;
    a.password = password_;
    a.subscriptionExpiresAt = "2099-01-31T00:00:00Z";
    a.servers = servers;
    service_->addAccount(a);
    auto release = acquireDeviceIdentityLock();
    ASSERT_TRUE(release.ok()) << release.error().message();
    auto path = accountDeviceKeyFilePath(accountServiceEndpoint(), name_);
    ASSERT_TRUE(path.ok());
    ASSERT_FALSE(saveDeviceKeyAtLocked(*path, ours_));
    ASSERT_FALSE((*release)());
  }

  // The window of a fresh start, with its provider address looked up.
  void openAndSignIn() {
    openWindow();
    if (HasFatalFailure()) return;
    refreshProviderIP(*ui_);
    signInAs(name_, password_);
    ASSERT_TRUE(waitForTitle("Готово к подключению", 60000)) << shown(ui_->statusDetail);
  }

  // Waits for the connected title through the states on the way.
  void connectAndWait(const std::string& protocolStatus) {
    togglePower(*ui_);
    EXPECT_EQ(ui_->powerState, powerVisualState::waiting);
    ASSERT_EQ(titleWhenIdle(180000), "VPN защищает соединение") << shown(ui_->statusDetail);
    EXPECT_EQ(shown(ui_->statusDetail), protocolStatus);
    EXPECT_EQ(ui_->powerState, powerVisualState::on);
    ASSERT_TRUE(ui_->active);
    tunnels_.push_back(ui_->active);
  }

  void disconnectAndWait() {
    togglePower(*ui_);
    EXPECT_EQ(shown(ui_->statusTitle), "Отключение");
    ASSERT_EQ(titleWhenIdle(60000), "VPN выключен") << shown(ui_->statusDetail);
    EXPECT_EQ(shown(ui_->statusDetail),
              "Серверы сохранены — можно подключиться снова без повторного входа.");
    EXPECT_EQ(ui_->powerState, powerVisualState::off);
  }

  std::unique_ptr<::testbed::accountService> service_;
  const std::string name_ = "demo";
  const std::string password_ = "пароль демо";
};

}  // namespace tessaline::uitest
