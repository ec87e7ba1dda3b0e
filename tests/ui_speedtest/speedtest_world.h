// The world of the diagnostics dialog in one process: the testbed account
// service on a loopback port with its speed-test start and finish answered
// by a node diagnostics endpoint on loopback, an account signed in with the
// service's pin, and a worker stand-in that runs the worker's own speed-test
// slots against a tunnel handle of real files (its measurement dials the
// node straight: the tunnel's part is proven on the roads).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "testbed/account-service/account_service.h"
#include "testbed/account-service/speed_test_routes.h"
#include "testbed/node-diagnostics/node_diagnostics.h"
#include "tests/speedtest/node_fixture.h"
#include "tests/ui_speedtest/dialog_reader.h"
#include "tests/uitest/uitest.h"
#include "vpn/client/cmd/tessaline/account/device_identity.h"
#include "vpn/client/cmd/tessaline/account/login.h"
#include "vpn/client/cmd/tessaline/diag/diagnostic_windows.h"
#include "vpn/client/cmd/tessaline/dialogs/dialog_entries_windows.h"
#include "vpn/client/cmd/tessaline/dialogs/speedtest_ui_windows.h"
#include "vpn/client/cmd/tessaline/ui/ui_sync_windows.h"
#include "vpn/client/cmd/tessaline/worker/run_folder_windows.h"
#include "vpn/client/cmd/tessaline/worker/worker_speed_test_windows.h"

namespace tessaline::speeddialog {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A small plan: the dialog's flow, not the line's speed.
constexpr const char* kPlan = "300000,100000,200000,100000";

// One service, node and account for the process: the service endpoint is
// read once per process.
class speedTestWorld {
 public:
  static speedTestWorld& get() {
    static speedTestWorld* w = new speedTestWorld();
    return *w;
  }
  ::testbed::accountService& service() { return *service_; }
  ::testbed::speedTestCoordinator& coordinator() { return *coordinator_; }
  ::testbed::nodeDiagnostics& node() { return *node_; }
  const loginResponse& account() const { return account_; }
  std::string pin() const { return service_->leafPin(); }

 private:
  speedTestWorld() {
    auto node = ::testbed::nodeDiagnostics::start({});
    if (!node.ok()) fail("node: " + node.error().message());
    node_ = std::move(*node);
    ::testbed::speedTestNodeLink link;
    link.baseURL = [this] { return node_->baseURL(); };
    link.pin = [this] { return node_->pin(); };
    link.issue = [this](const std::string& id) { return node_->issue(id); };
    link.finish = [this](const std::string& id) { return node_->finish(id); };
    coordinator_ = std::make_unique<::testbed::speedTestCoordinator>(link);
    ::testbed::accountService::options o;
    o.routes = coordinator_->routes();
    auto svc = ::testbed::accountService::start(o);
    if (!svc.ok()) fail("service: " + svc.error().message());
    service_ = std::move(*svc);
    ::setenv("TESSALINE_SERVICE_ENDPOINT", service_->gateway().c_str(), 1);
    ::testbed::accountFixture a;
    a.name = "diagnostics";
    a.password = "пароль";
    a.subscriptionExpiresAt = "2099-01-31T00:00:00Z";
    service_->addAccount(a);
    auto id = loadOrCreateDeviceIdentity(service_->gateway(), a.name);
    if (!id.ok()) fail("identity: " + id.error().message());
    loginDeviceInfo info{id->publicKey, id->installationID, "Тестовый компьютер"};
    auto in = loginWithInstallationID(service_->gateway(), a.name, a.password, pin(), info);
    if (!in.ok()) fail("sign-in: " + in.error().message());
    account_ = *in;
  }
  [[noreturn]] static void fail(const std::string& why) {
    ADD_FAILURE() << why;
    std::abort();
  }

  std::unique_ptr<::testbed::nodeDiagnostics> node_;
  std::unique_ptr<::testbed::speedTestCoordinator> coordinator_;
  std::unique_ptr<::testbed::accountService> service_;
  loginResponse account_;
};

// The worker's side of one generation: its speed-test slots, served on a
// short beat as its supervision loop would, against the handle's files.
class workerStandIn {
 public:
  explicit workerStandIn(const std::shared_ptr<tunnel>& t) {
    workerSpeedTestFiles files{t->speedRequestPath, t->speedResultPath};
    ops_ = workerSpeedTestSlots(files, [](const base::ContextPtr& ctx, const speedTestTunnelPath&,
                                          const speedTestPlan& plan) {
      return runWorkerSpeedTestHTTPWith(
          ctx, speedTestHTTPClientWith(testing::directDialer(), plan.certificateSHA256), plan);
    });
    loop_ = std::jthread([this, token = t->speedTestToken](std::stop_token stop) {
      auto handle = std::make_shared<tunnelHandle>();
      handle->connectionLabel = "Франкфурт · AmneziaWG 2.0";
      workerSpeedTestRunPtr run;
      while (!stop.stop_requested()) {
        if (run && ops_.collect(run, handle)) run.reset();
        if (!run) run = ops_.serve(handle, token);
        std::this_thread::sleep_for(20ms);
      }
    });
  }

 private:
  workerSpeedTestOps ops_;
  std::jthread loop_;
};

inline std::string shown(const QLabel* l) {
  return l ? l->text().toStdString() : std::string("<none>");
}
inline QColor textColorOf(const QWidget* w) {
  return w->palette().color(QPalette::WindowText);
}

// Each test: the window loop, its own log and run folder, a signed-in client
// state, and the handle of an "up" worker whose stand-in serves its tests.
class speedTestDialogFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    world_ = &speedTestWorld::get();
    ::setenv("TESSALINE_SPEED_TEST_PLAN", kPlan, 1);
    char tmpl[] = "/tmp/speedtest-dialog-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    diagnosticLogHooks hooks;
    hooks.folder = [d = dir_]() -> base::Result<std::string> { return d.string(); };
    setDiagnosticLogHooks(hooks);
    uiLoopStarted();
    ui_.accountResponse = world_->account();
    ui_.credentialsFingerprint = world_->pin();
    server_.ServerName = "Франкфурт";
    server_.ServerID = "fra-1";
    server_.AmneziaWGMTU = 1400;
  }
  void TearDown() override {
    worker_.reset();
    uiLoopEnded();
    setDiagnosticLogHooks({});
    // A test's own thread may still be closing its log line here: try again
    // for a while rather than fail the test in its tear-down.
    std::error_code ec;
    for (int i = 0; i < 200 && fs::exists(dir_, ec); ++i) {
      if (fs::remove_all(dir_, ec) != static_cast<std::uintmax_t>(-1) && !ec) break;
      QTest::qWait(10);
    }
  }

  // An "up" worker of this generation with its stand-in.
  void connected() {
    auto t = std::make_shared<tunnel>();
    t->statusPath = (dir_ / "status-7.txt").string();
    t->speedRequestPath = (dir_ / "speed-request-7.json").string();
    t->speedResultPath = (dir_ / "speed-result-7.json").string();
    t->speedTestToken = std::string(48, 'e');
    t->activeConfig = server_;
    t->activeTransport = "amneziawg";
    ASSERT_FALSE(writeWorkerStatusAtomic(t->statusPath, "up: Франкфурт · AmneziaWG 2.0"));
    ui_.active = t;
    worker_ = std::make_unique<workerStandIn>(t);
  }

  void withDialog(const std::function<void(QDialog&, speedTestDialogValues&)>& use) {
    withSpeedTestDialog(ui_, use);
  }

  // Processes events until done holds; false when limit passed first.
  static bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      QTest::qWait(10);
    }
    return true;
  }

  std::vector<std::string> logLines(const std::string& head) const {
    std::ifstream in(dir_ / "diagnostic.log");
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);)
      if (l.find(head) != std::string::npos) out.push_back(l);
    return out;
  }

  speedTestWorld* world_ = nullptr;
  fs::path dir_;
  clientUI ui_;
  serverConfig server_;
  std::unique_ptr<workerStandIn> worker_;
};

}  // namespace tessaline::speeddialog
