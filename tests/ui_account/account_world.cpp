/*
 * Runs one account service for the whole process and gives each test an account, a data folder and
 * a client window of its own. The service is built on the first call of accountWorld::get(), which
 * also puts its address into the environment and installs its root certificate, so that call has
 * to come before client code reads the address. SetUp adds the account to the service and wires
 * bare controls into a clientUI; signIn() then takes that client through its normal
 * authentication. TearDown ends timers, the watch and background tasks before the objects they use
 * are destroyed.
 */
#include "tests/ui_account/account_world.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPointer>
#include <QTimer>

#include "platform/winsim/sim_cert_store.h"
#include "vpn/client/cmd/tessaline/account/protected_files.h"
#include "vpn/client/cmd/tessaline/account/service_endpoint.h"
#include "vpn/client/cmd/tessaline/diag/diagnostic_windows.h"
#include "vpn/client/cmd/tessaline/ui/account_reset_windows.h"
#include "vpn/client/cmd/tessaline/ui/background_windows.h"
#include "vpn/client/cmd/tessaline/ui/controller_windows.h"
#include "vpn/client/cmd/tessaline/ui/deviceicons_windows.h"
#include "vpn/client/cmd/tessaline/ui/signin_windows.h"
#include "vpn/client/cmd/tessaline/ui/status_windows.h"
#include "vpn/client/cmd/tessaline/ui/ui_sync_windows.h"
#include "vpn/client/cmd/tessaline/ui/upkeep_windows.h"
#include "vpn/client/cmd/tessaline/ui/widget_style_windows.h"

namespace tessaline::accounttest {

namespace fs = std::filesystem;

// The static makes this run once. A failed start aborts the process, since no test could run
// without the service.
accountWorld& accountWorld::get() {
  static accountWorld* world = [] {
    auto* w = new accountWorld();
    const fs::path dir = uitest::profileDir() / "account-service";
    fs::create_directories(dir);
    w->caFile_ = (dir / "ca.pem").string();
    testbed::accountService::options opts;
    opts.caFile = w->caFile_;
    auto started = testbed::accountService::start(opts);
    if (!started.ok()) {
      ADD_FAILURE() << "account service: " << started.error().message();
      std::abort();
    }
    w->service_ = std::move(*started);
    ::setenv(kServiceEndpointEnv, w->service_->gateway().c_str(), 1);
    // Lookups of the external address stay on this machine: nothing answers there.
    ::setenv("TESSALINE_EXTERNAL_IP_SERVICES", "http://127.0.0.1:9/", 1);
    // The certificate file is only there once the service has started with this path, so the
    // install comes after the start. Without it the client would have no reason to accept the
    // service's certificate.
    if (base::Error err = winsim::sim::installRootCertificates(w->caFile_)) {
      ADD_FAILURE() << err.message();
      std::abort();
    }
    return w;
  }();
  return *world;
}

namespace {

class accountEnvironment : public ::testing::Environment {
  void SetUp() override { accountWorld::get(); }
  void TearDown() override { accountWorld::get().stop(); }
};
// The variable exists so that the registration runs before main; GoogleTest takes ownership of the
// environment and deletes it.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new accountEnvironment);

}  // namespace

// Runs twice in a full run: from the environment's TearDown and again from main. The error code
// keeps a failed removal of the folder from throwing.
void accountWorld::stop() {
  if (service_) service_->stop();
  std::error_code ec;
  fs::remove_all(fs::path(caFile_).parent_path(), ec);
}

// The process id keeps parallel runs apart and the counter keeps tests within a run apart, for
// example "user-4321-1" and then "user-4321-2".
std::string accountWorld::uniqueName(const std::string& stem) {
  return stem + "-" + std::to_string(::getpid()) + "-" + std::to_string(next_++);
}

namespace {

serverConfig testServer(const std::string& name, const std::string& endpoint) {
  serverConfig s;
  s.ServerID = name;
  s.ServerName = name;
  s.Location = "Город";
  s.RealityEndpoint = endpoint;
  s.RealityUUID = "7f9a3c4e-0b8d-4a51-9d0e-6c2b1f3e8a77";
  s.RealityPublicKey = "cmVhbGl0eS1wdWJsaWMta2V5LTMyLWJ5dGVzLWxvbmc=";
  s.RealityShortID = "a1b2c3d4";
  s.RealityServerName = "www.example.test";
  return s;
}

}  // namespace

void signedInTest::SetUp() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  home_ = uitest::profileDir() / "tests" / info->name();
  // The folder is named after the test alone, so what an earlier run or a test of the same name
  // left there is removed first.
  fs::remove_all(home_);
  fs::create_directories(home_);
  ::setenv("APPDATA", (home_ / "AppData" / "Roaming").c_str(), 1);
  uitest::clearBoxes();
  // The service records requests for the whole process; this mark lets requestsHere() skip those
  // of earlier tests.
  baseline_ = service().requests().size();

  account_ = accountWorld::get().uniqueName("user");
  testbed::accountFixture account;
  account.name = account_;
  account.password = kPassword;
  account.email = account_ + "@example.test";
  account.tariff = "Базовый";
  account.subscriptionUnlimited = true;
  // Probes of these endpoints are refused at once.
  account.servers = {testServer("Рига", "127.0.0.31:9"), testServer("Осло", "127.0.0.32:9")};
  service().addAccount(account);

  root_ = std::make_unique<QWidget>();
  ui_ = std::make_unique<clientUI>();
  clientUI& ui = *ui_;
  ui.mw = root_.get();
  // Each control becomes a child of the root widget, which owns and deletes it; clientUI keeps
  // plain pointers to them.
  auto add = [&](auto* w) {
    w->setParent(root_.get());
    return w;
  };
  ui.nameEdit = add(new QLineEdit());
  ui.passEdit = add(new QLineEdit());
  ui.rememberCheck = add(new QCheckBox());
  ui.loginBtn = add(new QPushButton());
  ui.authCard = add(new QWidget());
  ui.connectionCard = add(new QWidget());
  ui.serverCombo = add(new QComboBox());
  ui.protocolCombo = add(new QComboBox());
  for (auto label : protocolModeLabels) ui.protocolCombo->addItem(qtText(std::string(label)));
  // The loop goes over the addresses of the pointers, so that each member of clientUI is filled in
  // place.
  for (QLabel** l : {&ui.serverHint, &ui.subscriptionLabel, &ui.statusTitle, &ui.statusDetail,
                     &ui.statusIndicator, &ui.externalIPValue, &ui.providerIPValue,
                     &ui.durationValue, &ui.serverValue, &ui.locationValue, &ui.protectionValue,
                     &ui.downloadValue, &ui.uploadValue}) {
    *l = add(new QLabel());
  }
  ASSERT_FALSE(loadDeviceIcons(ui));
  root_->show();
  // Comes last, when every control above exists, because work handed to the UI thread may touch
  // them from here on.
  uiLoopStarted();
}

void signedInTest::TearDown() {
  // Comes first, because a waiting act holds a callback that may refer to locals of the test that
  // has just ended.
  EXPECT_EQ(dropWaitingActs(), 0) << "a dialog the test waited for never came";
  // SetUp can stop before the client exists, and GoogleTest calls TearDown even then.
  if (ui_) {
    stopAutoRefresh(*ui_);
    resetAccountWatch(ui_->accountWatch);
  }
  uiLoopEnded();
  // Background tasks may still refer to the client, so they have to finish before it is destroyed
  // below.
  EXPECT_TRUE(waitForBackgroundTasks(std::chrono::seconds(30)));
  // Hand-backs queued for the ended loop are dropped from here on.
  QCoreApplication::processEvents();
  // The client goes before the root widget, so it does not outlive the controls it points to.
  ui_.reset();
  root_.reset();
  std::error_code ec;
  fs::remove_all(home_, ec);
}

bool signedInTest::signIn() {
  clientUI& ui = *ui_;
  ui.nameEdit->setText(qtText(account_));
  ui.passEdit->setText(qtText(kPassword));
  beginAuthentication(ui, false);
  // Authentication goes on after the call returns. Both conditions are needed: the client may
  // count as signed in while it is still busy with the rest of the sign-in.
  return waitUntil([&] { return signedIn(ui) && !ui.busy; });
}

std::vector<testbed::recordedRequest> signedInTest::requestsHere(const std::string& path) {
  auto all = service().requests();
  std::vector<testbed::recordedRequest> out;
  // With a mark of 12 and 15 requests recorded, entries 12 to 14 are looked at.
  for (size_t i = baseline_; i < all.size(); ++i) {
    if (all[i].path == path) out.push_back(all[i]);
  }
  return out;
}

std::string signedInTest::token() const {
  auto c = clientAccountConnection(*ui_);
  // Empty when the client has no account connection, so callers should check the result, as the
  // dialog test does with deviceID().
  return c.ok() ? c->token : std::string();
}

std::string signedInTest::deviceID() const {
  return accountWorld::get().service().deviceOfToken(token());
}

}  // namespace tessaline::accounttest
