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
#include "vpn/client/cmd/tessaline/ui/signin_windows.h"
#include "vpn/client/cmd/tessaline/ui/status_windows.h"
#include "vpn/client/cmd/tessaline/ui/ui_sync_windows.h"
#include "vpn/client/cmd/tessaline/ui/upkeep_windows.h"
#include "vpn/client/cmd/tessaline/ui/widget_style_windows.h"

namespace tessaline::accounttest {

namespace fs = std::filesystem;

namespace {

// The acts still waiting for their dialog; a test ends with none.
std::vector<QPointer<QTimer>>& waitingActs() {
  static std::vector<QPointer<QTimer>> acts;
  return acts;
}

}  // namespace

accountWorld& accountWorld::get() {
  static accountWorld* world = [] {
    auto* w = new accountWorld();
    const fs::path dir =
        fs::temp_directory_path() / ("ui-account-ca-" + std::to_string(::getpid()));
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
    if (base::Error err = winsim::sim::installRootCertificates(w->caFile_)) {
      ADD_FAILURE() << err.message();
      std::abort();
    }
    return w;
  }();
  return *world;
}

void accountWorld::stop() {
  if (service_) service_->stop();
  std::error_code ec;
  fs::remove_all(fs::path(caFile_).parent_path(), ec);
}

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
  home_ =
      fs::temp_directory_path() / ("ui-account-" + std::to_string(::getpid()) + "-" + info->name());
  fs::remove_all(home_);
  fs::create_directories(home_);
  ::setenv("APPDATA", (home_ / "AppData" / "Roaming").c_str(), 1);
  (void)winsim::clearMessageBoxes();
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
  for (QLabel** l : {&ui.serverHint, &ui.subscriptionLabel, &ui.statusTitle, &ui.statusDetail,
                     &ui.statusIndicator, &ui.externalIPValue, &ui.providerIPValue,
                     &ui.durationValue, &ui.serverValue, &ui.locationValue, &ui.protectionValue,
                     &ui.downloadValue, &ui.uploadValue}) {
    *l = add(new QLabel());
  }
  root_->show();
  uiLoopStarted();
}

void signedInTest::TearDown() {
  for (QPointer<QTimer>& act : waitingActs()) {
    if (!act) continue;
    ADD_FAILURE() << "a dialog the test waited for never came";
    delete act;
  }
  waitingActs().clear();
  if (ui_) {
    stopAutoRefresh(*ui_);
    resetAccountWatch(ui_->accountWatch);
  }
  uiLoopEnded();
  EXPECT_TRUE(waitForBackgroundTasks(std::chrono::seconds(30)));
  // Hand-backs queued for the ended loop are dropped from here on.
  QCoreApplication::processEvents();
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
  return waitUntil([&] { return signedIn(ui) && !ui.busy; });
}

std::vector<testbed::recordedRequest> signedInTest::requestsHere(const std::string& path) {
  auto all = service().requests();
  std::vector<testbed::recordedRequest> out;
  for (size_t i = baseline_; i < all.size(); ++i) {
    if (all[i].path == path) out.push_back(all[i]);
  }
  return out;
}

std::string signedInTest::token() const {
  auto c = clientAccountConnection(*ui_);
  return c.ok() ? c->token : std::string();
}

std::string signedInTest::deviceID() const {
  return accountWorld::get().service().deviceOfToken(token());
}

bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  return QTest::qWaitFor(pred, static_cast<int>(limit.count()));
}

void whenModal(const std::string& name, std::function<void(QDialog*)> fn) {
  auto* timer = new QTimer(qApp);
  waitingActs().push_back(timer);
  timer->setInterval(5);
  QObject::connect(timer, &QTimer::timeout, timer, [timer, name, fn = std::move(fn)] {
    auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    if (!dialog || dialog->objectName().toStdString() != name || !dialog->isVisible()) return;
    timer->stop();
    timer->deleteLater();
    auto& acts = waitingActs();
    acts.erase(std::remove(acts.begin(), acts.end(), QPointer<QTimer>(timer)), acts.end());
    fn(dialog);
  });
  timer->start();
}

bool actInModal(const std::string& name, std::function<void(QDialog*)> fn,
                const std::function<void()>& open) {
  bool acted = false;
  whenModal(name, [&acted, fn = std::move(fn)](QDialog* d) {
    fn(d);
    acted = true;
  });
  open();
  return waitUntil([&] {
    auto* modal = QApplication::activeModalWidget();
    return acted && (!modal || modal->objectName().toStdString() != name);
  });
}

void typeText(QWidget* w, const std::string& utf8) {
  for (QChar c : QString::fromStdString(utf8)) {
    QTest::sendKeyEvent(QTest::Click, w, Qt::Key_unknown, QString(c), Qt::NoModifier);
  }
}

std::vector<std::string> labelTexts(const QWidget* w) {
  std::vector<std::string> out;
  for (const QLabel* l : w->findChildren<QLabel*>()) out.push_back(l->text().toStdString());
  return out;
}

QLabel* labelWith(const QWidget* w, const std::string& text) {
  for (QLabel* l : w->findChildren<QLabel*>()) {
    if (l->text().toStdString() == text) return l;
  }
  return nullptr;
}

bool hasLabel(const QWidget* w, const std::string& text) {
  return labelWith(w, text) != nullptr;
}

QPushButton* button(const QWidget* w, const std::string& text) {
  for (QPushButton* b : w->findChildren<QPushButton*>()) {
    if (b->text().toStdString() == text) return b;
  }
  return nullptr;
}

std::string text(const QLabel* l) {
  return l ? l->text().toStdString() : std::string("<none>");
}

QColor colorOf(const QWidget* w) {
  return w->palette().color(QPalette::WindowText);
}

void answerBoxWith(const std::string&, bool) {}

std::vector<winsim::MessageBoxRecord> boxes() {
  auto all = winsim::recordedMessageBoxes();
  return all.ok() ? *all : std::vector<winsim::MessageBoxRecord>{};
}

std::vector<winsim::MessageBoxRecord> boxesTitled(const std::string& title) {
  std::vector<winsim::MessageBoxRecord> out;
  for (auto& b : boxes()) {
    if (b.title == title) out.push_back(b);
  }
  return out;
}

std::vector<std::string> logLines(const std::string& containing) {
  std::vector<std::string> out;
  auto folder = diagdetail::logFolder();
  if (!folder.ok()) return out;
  std::ifstream in(fs::path(*folder) / "diagnostic.log");
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(containing) != std::string::npos) out.push_back(line);
  }
  return out;
}

}  // namespace tessaline::accounttest
