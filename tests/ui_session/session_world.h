// One account service for the whole test process (the client reads its
// endpoint once), and a client signed in to it the way the sign-in leaves
// one: the answer, the stamped servers with their measured labels, the
// widgets the upkeep and the logout touch.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>

#include "testbed/account-service/account_service.h"
#include "testbed/account-service/account_session_driver.h"
#include "vpn/client/cmd/tessaline/account/device_identity.h"
#include "vpn/client/cmd/tessaline/account/login.h"
#include "vpn/client/cmd/tessaline/account/protected_files.h"
#include "vpn/client/cmd/tessaline/account/service_endpoint.h"
#include "vpn/client/cmd/tessaline/account/service_trust.h"
#include "vpn/client/cmd/tessaline/ui/background_windows.h"
#include "vpn/client/cmd/tessaline/ui/client_ui_windows.h"
#include "vpn/client/cmd/tessaline/ui/ui_sync_windows.h"
#include "vpn/client/cmd/tessaline/ui/upkeep_windows.h"

namespace tessaline::testing {

inline constexpr const char* kPassword = "correct horse battery";

inline serverConfig testServer(const std::string& id) {
  serverConfig s;
  s.ServerID = id;
  s.ServerName = "Сервер " + id;
  s.Location = "Город " + id;
  s.RealityEndpoint = "198.51.100.7:443";
  s.RealityUUID = "uuid";
  s.RealityPublicKey = "pub";
  s.HealthKnown = true;
  s.HealthReachable = true;
  s.HealthRealityOk = true;
  return s;
}

class sessionWorld {
 public:
  static sessionWorld& get() {
    static sessionWorld* world = [] {
      started() = true;
      return new sessionWorld();
    }();
    return *world;
  }
  ::testbed::accountService& service() { return *service_; }
  bool ready() const { return service_ != nullptr; }
  // At the end of the test run: the long polls it still holds are answered
  // and its threads end before the process takes its libraries down.
  static void stopIfStarted() {
    if (started()) get().service_->stop();
  }

 private:
  sessionWorld() {
    namespace fs = std::filesystem;
    // Lookups of the external address stay on this machine: nothing answers there.
    setenv("TESSALINE_EXTERNAL_IP_SERVICES", "http://127.0.0.1:9/", 1);
    auto certs =
        ::testbed::makeTestCertificates("Tessaline test", {"localhost"}, {"127.0.0.1", "::1"});
    if (!certs.ok()) return;
    caFile_ = (fs::temp_directory_path() /
               ("tessaline-ui-session-ca-" + std::to_string(getpid()) + ".pem"))
                  .string();
    if ((*certs)->writeCAFile(caFile_)) return;
    setTrustedRootsFile(caFile_);
    ::testbed::accountService::options opts;
    opts.certificates = *certs;
    auto svc = ::testbed::accountService::start(opts);
    if (!svc.ok()) return;
    service_ = std::move(*svc);
    // Before the client's first look at its endpoint.
    setenv(kServiceEndpointEnv, service_->gateway().c_str(), 1);
  }
  ~sessionWorld() = delete;
  static bool& started() {
    static bool made = false;
    return made;
  }

  std::string caFile_;
  std::unique_ptr<::testbed::accountService> service_;
};

// An account of the service with an unlimited subscription to these servers.
inline void addAccount(const std::string& name, std::vector<serverConfig> servers) {
  ::testbed::accountFixture account;
  account.name = name;
  account.password = kPassword;
  account.email = name + "@example.test";
  account.servers = std::move(servers);
  account.subscriptionUnlimited = true;
  sessionWorld::get().service().addAccount(account);
}

class sessionWorldEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { sessionWorld::stopIfStarted(); }
};
inline const bool sessionWorldStops =
    (::testing::AddGlobalTestEnvironment(new sessionWorldEnvironment), true);

// The widgets of the main window that these flows write, in one plain
// window: the flows need their fields, not the window's look.
struct sessionWidgets {
  std::unique_ptr<QWidget> window = std::make_unique<QWidget>();

  void attach(clientUI& ui) {
    auto* layout = new QVBoxLayout(window.get());
    auto add = [&](auto* w) {
      layout->addWidget(w);
      return w;
    };
    ui.mw = window.get();
    ui.authCard = add(new QWidget());
    ui.nameEdit = add(new QLineEdit());
    ui.passEdit = add(new QLineEdit());
    ui.rememberCheck = add(new QCheckBox());
    ui.connectionCard = add(new QWidget());
    ui.serverCombo = add(new QComboBox());
    ui.protocolCombo = add(new QComboBox());
    for (const char* item : {"Автоматически (рекомендуется)", "AmneziaWG 2.0",
                             "VLESS + Reality Direct-TUN", "Hysteria2"}) {
      ui.protocolCombo->addItem(QString::fromUtf8(item));
    }
    ui.subscriptionLabel = add(new QLabel());
    ui.serverHint = add(new QLabel());
    ui.statusTitle = add(new QLabel());
    ui.statusDetail = add(new QLabel());
    ui.statusIndicator = add(new QLabel());
    ui.externalIPValue = add(new QLabel());
    ui.durationValue = add(new QLabel());
    ui.serverValue = add(new QLabel());
    ui.locationValue = add(new QLabel());
    ui.protectionValue = add(new QLabel());
    window->show();
  }
};

// A client of the testbed's account `name` (signed in by signIn), upkeep not
// yet started.
class signedInClient {
 public:
  explicit signedInClient(const std::string& name) : name_(name) {
    uiLoopStarted();
    widgets_.attach(ui);
  }
  ~signedInClient() {
    stopAutoRefresh(ui);
    uiLoopEnded();
    waitForBackgroundTasks(std::chrono::seconds(30));
  }

  // Signs in through the service and fills the record as the sign-in does.
  base::Error signIn() {
    const std::string& gateway = accountServiceEndpoint();
    auto identity = loadOrCreateDeviceIdentity(gateway, name_);
    if (!identity.ok()) return identity.error();
    loginDeviceInfo device;
    device.DevicePublicKey = identity->publicKey;
    device.InstallationID = identity->installationID;
    device.DeviceName = "Test PC";
    auto answer = loginWithInstallationID(gateway, name_, kPassword, "", device);
    if (!answer.ok()) return answer.error();
    loginResponse r = *answer;
    for (serverConfig& s : r.Servers) {
      s.WGPrivateKey = identity->privateKey;
      s.AccountName = r.Name;
      s.AccountResolverGateway = gateway;
      s.AccountResolverToken = r.ResolverToken;
      s.AccountManagementToken = r.AccountToken;
    }
    ui.credentials = {gateway, name_, kPassword};
    ui.accountResponse = r;
    ui.servers = r.Servers;
    ui.serverLabels.clear();
    int ms = 20;
    for (const serverConfig& s : ui.servers) {
      ui.serverLabels.push_back(s.ServerName + " (" + std::to_string(ms += 5) + " мс)");
    }
    ui.reachable = static_cast<int>(ui.servers.size());
    ui.accountName = r.Name;
    ui.serverCombo->clear();
    ui.serverCombo->addItem(QString::fromUtf8("Автоматически — лучший доступный"));
    for (const std::string& l : ui.serverLabels) ui.serverCombo->addItem(QString::fromStdString(l));
    ui.authCard->hide();
    ui.connectionCard->show();
    return {};
  }

  std::string token() const { return ui.accountResponse.AccountToken; }
  const std::string& name() const { return name_; }

  clientUI ui;

 private:
  std::string name_;
  sessionWidgets widgets_;
};

inline bool fileExists(const base::Result<std::string>& path) {
  return path.ok() && std::filesystem::exists(*path);
}

// A test that starts signed in as an account named after it, with "remember
// me" ticked, and watches the service holds for a minute.
class signedInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sessionWorld::get().ready());
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    addAccount(name, {testServer("s1"), testServer("s2")});
    client_ = std::make_unique<signedInClient>(name);
    ASSERT_FALSE(client_->signIn());
    ASSERT_FALSE(saveRememberedLogin(accountServiceEndpoint(), client_->name(), kPassword));
    service().setWatchHold(std::chrono::seconds(60));
  }
  void TearDown() override { client_.reset(); }

  ::testbed::accountService& service() { return sessionWorld::get().service(); }
  clientUI& ui() { return client_->ui; }

  std::unique_ptr<signedInClient> client_;
};

// Runs the UI thread's queue until cond holds (generous bound, for faults only).
template <class F>
bool settle(F cond, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  return QTest::qWaitFor(cond, static_cast<int>(limit.count()));
}

}  // namespace tessaline::testing
