// The client state with the plain controls of the main window in a bare
// widget, for the rules that do not need the window's layout; each test has
// its own application data folder and window loop.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <QWidget>

#include "process_dir.h"
#include "vpn/client/cmd/tessaline/ui/client_ui_windows.h"
#include "vpn/client/cmd/tessaline/ui/controller_windows.h"
#include "vpn/client/cmd/tessaline/ui/ui_sync_windows.h"
#include "vpn/client/cmd/tessaline/ui/widget_style_windows.h"

namespace tessaline::uitest {

namespace fs = std::filesystem;

inline std::string text(const QLabel* l) {
  return l ? l->text().toStdString() : std::string("<none>");
}
inline QColor textColorOf(const QWidget* w) {
  return w->palette().color(QPalette::WindowText);
}

// A server with complete credentials for the transports named.
inline serverConfig serverWith(const std::string& name, bool awg, bool reality, bool hysteria) {
  // The name doubles as the ID, so two servers made with the same name share their ID as well.
  serverConfig s;
  s.ServerName = name;
  s.ServerID = name;
  if (awg) {
    s.AmneziaWGEndpoint = "127.0.0.10:9";
    s.AmneziaWGAddress = "10.66.0.2/24";
    s.AmneziaWGServerPublicKey = "c2VydmVyLXB1YmxpYy1rZXktMzItYnl0ZXMtbG9uZyE=";
    s.WGPrivateKey = "cHLrkaP7JZ7bAWohAaAoGma0RIAouC9wOy6eKAPwA8R=";
    s.AmneziaWG.H1 = "1";
    s.AmneziaWG.H2 = "2";
    s.AmneziaWG.H3 = "3";
    s.AmneziaWG.H4 = "4";
  }
  if (reality) {
    s.RealityEndpoint = "127.0.0.11:9";
    s.RealityUUID = "7f9a3c4e-0b8d-4a51-9d0e-6c2b1f3e8a77";
    s.RealityPublicKey = "cmVhbGl0eS1wdWJsaWMta2V5LTMyLWJ5dGVzLWxvbmc=";
    s.RealityShortID = "a1b2c3d4";
    s.RealityServerName = "www.example.test";
  }
  if (hysteria) {
    s.HysteriaEndpoint = "127.0.0.12:9";
    s.HysteriaAuth = "secret";
    s.HysteriaServerName = "hy.example.test";
    // A SHA-256 digest is 32 bytes, hence 64 hex digits.
    s.HysteriaCertificateSHA256 = std::string(64, 'c');
  }
  return s;
}

class controlsFixture : public ::testing::Test {
 protected:
  // A derived fixture calls this before its own set-up, because signIn and the tests use ui_ and
  // its controls, which do not exist earlier.
  void SetUp() override {
    // The folder carries the test's name without its suite, so tests of the same name in two
    // suites of one process use the same path. Clearing it first keeps saved sessions of an
    // earlier run out.
    home_ = processDir() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    removeTestFolder(home_);
    fs::create_directories(home_);
    ::setenv("APPDATA", (home_ / "AppData" / "Roaming").c_str(), 1);
    // The root widget owns every control below through Qt parenting; the client state only points
    // at them.
    root_ = std::make_unique<QWidget>();
    ui_ = std::make_unique<clientUI>();
    clientUI& ui = *ui_;
    ui.mw = root_.get();
    ui.nameEdit = new QLineEdit(root_.get());
    ui.passEdit = new QLineEdit(root_.get());
    ui.rememberCheck = new QCheckBox(root_.get());
    ui.loginBtn = new QPushButton(root_.get());
    ui.authCard = new QWidget(root_.get());
    ui.connectionCard = new QWidget(root_.get());
    ui.serverCombo = new QComboBox(root_.get());
    ui.protocolCombo = new QComboBox(root_.get());
    // The order of the labels matters: tests pick a protocol by its index, such as 2 for REALITY.
    for (auto label : protocolModeLabels) ui.protocolCombo->addItem(qtText(std::string(label)));
    ui.serverHint = plain();
    ui.subscriptionLabel = plain();
    ui.statusTitle = plain();
    ui.statusDetail = plain();
    ui.statusIndicator = plain();
    ui.externalIPValue = plain();
    ui.providerIPValue = plain();
    ui.durationValue = plain();
    ui.serverValue = plain();
    ui.locationValue = plain();
    ui.protectionValue = plain();
    ui.downloadValue = plain();
    ui.uploadValue = plain();
    ui.betaTicketList = new QListWidget(root_.get());
    ui.betaNewTicketBtn = new QPushButton(root_.get());
    uiLoopStarted();
  }
  void TearDown() override {
    // The loop is marked as ended before the state goes, so background work stops waiting for this
    // thread. An attempt still pending is cancelled and waited for when ui_ is reset; with the
    // loop still marked as running, that work could wait for a thread that is itself waiting.
    uiLoopEnded();
    // Hand-backs queued for this loop are dropped from here on.
    QCoreApplication::processEvents();
    // The state goes before the root widget, since its pointers lead to the root's children. The
    // members are declared in the order that gives the same sequence on plain destruction.
    ui_.reset();
    root_.reset();
    removeTestFolder(home_);
  }

  QLabel* plain() { return new QLabel(root_.get()); }

  // Signed in with these servers, listed in the server combo.
  void signIn(std::vector<serverConfig> servers) {
    clientUI& ui = *ui_;
    ui.accountResponse.Name = "demo";
    // The account response takes a copy first; the next line moves the list away.
    ui.accountResponse.Servers = servers;
    ui.servers = std::move(servers);
    ui.serverLabels.clear();
    ui.serverCombo->clear();
    // The automatic entry takes index 0, so server i sits at combo index i + 1 while its label
    // stays at serverLabels[i]. Choosing index 2 therefore picks servers[1].
    ui.serverCombo->addItem("Автоматически — лучший доступный");
    for (const auto& s : ui.servers) {
      ui.serverLabels.push_back(s.ServerName + " (12 мс)");
      ui.serverCombo->addItem(qtText(ui.serverLabels.back()));
    }
    ui.serverCombo->setCurrentIndex(0);
  }

  // Runs the UI thread's queue until pred holds; false after the limit,
  // which only a fault reaches.
  template <class P>
  bool waitUntil(P pred, int limitMs = 30000) {
    // Events are processed while waiting, so hand-backs queued for this thread run here. A test
    // that needs them to stay queued must wait in another way.
    return QTest::qWaitFor(pred, limitMs);
  }

  fs::path home_;
  std::unique_ptr<QWidget> root_;
  std::unique_ptr<clientUI> ui_;
};

}  // namespace tessaline::uitest
