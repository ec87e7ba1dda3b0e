// One testbed account service for the whole run (the client reads its
// built-in endpoint once), and per test a fresh host with a card like the
// main window's: a label and the update action.
#pragma once

#include <stdlib.h>

#include <QLabel>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "testbed/account-service/account_service.h"
#include "testbed/update-signing/update_signing.h"
#include "tests/support/fresh_host.h"
#include "vpn/client/cmd/tessaline/account/service_trust.h"
#include "vpn/client/cmd/tessaline/ui/client_ui_windows.h"
#include "vpn/client/cmd/tessaline/ui/ui_sync_windows.h"
#include "vpn/client/cmd/tessaline/ui/update_action_windows.h"
#include "vpn/client/cmd/tessaline/ui/update_checks_windows.h"
#include "vpn/client/cmd/tessaline/update/update_check_coordinator.h"

namespace tessaline::testing {

namespace fs = std::filesystem;

// Gives the update tests their shared service and a window to work in. The environment starts the
// service before the first test, names it in the endpoint variable and leaves a plain pointer in
// service(); updateWindow reaches it through svc(), so a window may live only between SetUp and
// TearDown. Each window sets up its own folders, pin and card. A test signs a script with
// release(), offers it with publish(), and then waits with waitFor(), which keeps the event loop
// turning.
class sharedService : public ::testing::Environment {
 public:
  // Returns a reference to the pointer so that SetUp and TearDown can assign it. The static sits
  // in an inline member function, so all test files share one variable.
  static ::testbed::accountService*& service() {
    static ::testbed::accountService* s = nullptr;
    return s;
  }
  void SetUp() override {
    ::testbed::accountService::options opts;
    opts.keepAlive = false;
    auto svc = ::testbed::accountService::start(opts);
    ASSERT_TRUE(svc.ok()) << svc.error().message();
    svc_ = std::move(*svc);
    service() = svc_.get();
    ::setenv("TESSALINE_SERVICE_ENDPOINT", svc_->gateway().c_str(), 1);
  }
  void TearDown() override {
    // Cleared before the stop, so the pointer never names a stopped service; svc() must not be
    // called from here on.
    service() = nullptr;
    if (svc_) svc_->stop();
  }

 private:
  std::unique_ptr<::testbed::accountService> svc_;
};

// A missing file reads as an empty string, so a log or marker not written yet simply does not
// match.
inline std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class updateWindow {
 public:
  updateWindow() : host_("tsl-ui-update") {
    local_ = host_.root() / "AppData" / "Local";
    fs::create_directories(local_);
    ::setenv("LOCALAPPDATA", local_.c_str(), 1);
    auto key = ::testbed::testPublisherKey();
    if (key.ok()) publisher_ = *key;
    auto pins = openPinStore();
    if (pins.ok()) (void)pins->set(svc().gateway(), svc().leafPin());
    // The service outlives the single test, so each window begins by publishing that there is no
    // update.
    svc().updates().publish("windows", {nlohmann::json{{"update_available", false}}});

    ui.mw = new QWidget();
    auto* layout = new QVBoxLayout(ui.mw);
    ui.updateCard = new QWidget(ui.mw);
    auto* cardLayout = new QVBoxLayout(ui.updateCard);
    ui.updateLabel = new QLabel(ui.updateCard);
    ui.updateLabel->setTextFormat(Qt::PlainText);
    cardLayout->addWidget(ui.updateLabel);
    cardLayout->addWidget(updateAction(ui, "Запустить обновление", ui.updateCard));
    ui.updateCard->setVisible(false);
    layout->addWidget(ui.updateCard);
    ui.mw->resize(460, 160);
    ui.mw->show();
    ui.mw->activateWindow();
    (void)QTest::qWaitForWindowActive(ui.mw);
    // No exec() runs in these tests, so the loop is declared started by hand; the destructor
    // declares it ended.
    uiLoopStarted();
  }
  ~updateWindow() {
    // Order matters: the checks stop first, then the loop is declared ended, and only then do the
    // widgets they work on go away. Deleting the window deletes the card, label and button with
    // it.
    stopUpdateChecks(ui);
    uiLoopEnded();
    delete ui.mw.data();
    ::unsetenv("LOCALAPPDATA");
  }

  static ::testbed::accountService& svc() { return *sharedService::service(); }
  const fs::path& root() const { return host_.root(); }
  fs::path updatesDir() const { return local_ / "Korvestane" / "updates"; }
  fs::path logPath() const { return host_.appDir() / "diagnostic.log"; }
  bool logged(const std::string& text) const {
    return readAll(logPath()).find(text) != std::string::npos;
  }

  // A release that, started, writes its arguments beside the test's files.
  std::string release(const std::string& version, const fs::path& marker) const {
    // Written aside and moved into place, so the file is whole once it shows.
    std::string m = marker.string();
    // The script prints each argument on a line of its own: called with "-a b" it leaves "-a",
    // then "b".
    std::string script = "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + m + ".tmp' && mv '" + m +
                         ".tmp' '" + m + "'\nexit 0\n";
    auto signedBytes = ::testbed::signRelease(script, publisher_, version, "windows");
    // A failed signing gives an empty string, which the caller has to check.
    return signedBytes.ok() ? *signedBytes : std::string();
  }
  nlohmann::json publish(const std::string& version, const std::string& bytes) {
    // Version 1.1.0 is served at /downloads/ui-1.1.0.exe; the manifest and the download must name
    // the same path.
    std::string path = "/downloads/ui-" + version + ".exe";
    auto m = ::testbed::releaseManifest(version, "windows", bytes, path);
    svc().updates().publish("windows", {m});
    svc().updates().serveDownload(path, {bytes});
    // Returned so that a test can alter one field and publish it again.
    return m;
  }
  bool waitFor(const std::function<bool()>& done, int ms = 30000) {
    return QTest::qWaitFor(done, ms);
  }
  bool checkIdle() const { return !ui.updateCheckBusy; }

  clientUI ui;

 private:
  freshHostFolders host_;
  fs::path local_;
  ::testbed::signingKey publisher_;
};

}  // namespace tessaline::testing
