// "Отправить журнал" of the settings dialog against the testbed's account
// service: the question that says what leaves the machine (naming the DNS
// journal of looked-up names when the export carries it), the request with
// the export and its snapshot line, and the number the service answers;
// without account data nothing is logged or sent.
#include <QDialog>
#include <QPushButton>
#include <QTest>

#include "platform/win/winuser.h"
#include "platform/winsim/message_box_log.h"
#include "platform/winsim/sim_cert_store.h"
#include "testbed/account-service/account_service.h"
#include "tests/support/files.h"
#include "tests/ui_settings/settings_fixture.h"
#include "vpn/client/cmd/tessaline/account/device_identity.h"
#include "vpn/client/cmd/tessaline/account/login.h"
#include "vpn/client/cmd/tessaline/diag/dns_routing_log_windows.h"
#include "vpn/client/cmd/tessaline/dialogs/diagnostic_upload_windows.h"
#include "vpn/client/cmd/tessaline/dialogs/dialog_entries_windows.h"

namespace tessaline::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
// The account fixture and signIn both use this value, so the login in signIn matches the account
// the service holds.
constexpr const char* kPassword = "correct horse";

// One service per test process, named before the client first asks for its
// endpoint (it reads the override once).
struct uploadService {
  // Stays null when the service could not start; SetUp checks it before a test uses it.
  std::unique_ptr<testbed::accountService> service;
  std::string caFile;
  static uploadService& get() {
    // The lambda runs once, on the first get(), and the result lives until the process ends.
    // Requests therefore pile up across the tests of one run, and a test has to compare counts
    // instead of expecting zero.
    static uploadService s = [] {
      uploadService out;
      // The process id in the name keeps test processes running side by side from writing over
      // each other's certificate file.
      out.caFile =
          (fs::temp_directory_path() / ("ui-settings-ca-" + std::to_string(::getpid()) + ".pem"))
              .string();
      testbed::accountService::options opts;
      opts.caFile = out.caFile;
      opts.keepAlive = false;
      auto started = testbed::accountService::start(opts);
      // On a failed start the endpoint variable is left as it was and no account is added; the
      // null service then fails each test in SetUp.
      if (!started.ok()) return out;
      out.service = std::move(*started);
      ::setenv("TESSALINE_SERVICE_ENDPOINT", out.service->gateway().c_str(), 1);
      testbed::accountFixture account;
      account.name = "uploader";
      account.password = kPassword;
      account.email = "uploader@example.test";
      out.service->addAccount(account);
      return out;
    }();
    return s;
  }
};

class LogUploadTest : public SettingsWorldTest {
 protected:
  // The service is shared by the process, but its root certificate is installed anew for every
  // test, after the base fixture has set up.
  void SetUp() override {
    SettingsWorldTest::SetUp();
    ASSERT_TRUE(uploadService::get().service) << "account service did not start";
    ASSERT_FALSE(winsim::sim::installRootCertificates(uploadService::get().caFile));
  }
  // Signs in without the window: it logs in to the service directly and puts the answer into the
  // client state. That answer is the account data an upload needs, so call this before
  // openSettings; the signed-out test differs by leaving it out.
  void signIn() {
    const std::string gateway = uploadService::get().service->gateway();
    auto id = loadOrCreateDeviceIdentity(gateway, "uploader");
    ASSERT_TRUE(id.ok()) << id.error().message();
    loginDeviceInfo info{id->publicKey, id->installationID, deviceDisplayName()};
    auto login = loginWithInstallationID(gateway, "uploader", kPassword, "", info);
    ASSERT_TRUE(login.ok()) << login.error().message();
    ui_->accountResponse = *login;
  }
  size_t uploads() const {
    size_t n = 0;
    for (const auto& r : uploadService::get().service->requests()) {
      // The comparison yields 0 or 1, so each diagnostics request adds one to the count.
      n += r.path == "/api/v1/client/diagnostics";
    }
    return n;
  }
  // Presses the button and returns once the upload's result has come back.
  void sendFrom(QDialog* settings) {
    QPushButton* send = buttonNamed(settings, "Отправить журнал");
    click(send);
    // The button coming back enabled is the sign that the upload ended. The wait keeps processing
    // events, so the result can arrive, and gives up after 30 seconds. It would return at once if
    // the button were still enabled after the click.
    EXPECT_TRUE(QTest::qWaitFor([&] { return send->isEnabled(); }, 30000));
  }
};

TEST_F(LogUploadTest, SignedInSendsTheExportWithItsSnapshotAndShowsTheNumber) {
  signIn();
  const size_t before = uploads();
  // The handler is queued before openSettings, which runs the dialog it acts on. Cancelling at the
  // end closes the dialog and lets the test go on to the boxes and the request.
  driver_->onNextDialog([this](QDialog* settings) {
    sendFrom(settings);
    click(buttonNamed(settings, "Отмена"));
  });
  openSettings(*ui_);
  auto shown = newBoxes();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].title, "Диагностика");
  EXPECT_EQ(shown[0].flags, 33u);
  EXPECT_EQ(shown[0].text, diagnosticUploadQuestion(false));
  EXPECT_EQ(shown[1].flags, 64u);
  // rfind with position 0 tests for a prefix, since the rest of the number differs from upload to
  // upload.
  EXPECT_EQ(shown[1].text.rfind("Журнал отправлен. Номер: diag-", 0), 0u) << shown[1].text;
  ASSERT_EQ(uploads(), before + 1);
  auto sent = uploadService::get().service->lastRequest("/api/v1/client/diagnostics");
  ASSERT_TRUE(sent);
  json body = json::parse(sent->body);
  EXPECT_EQ(body.value("platform", ""), "windows");
  // A missing field gives an empty string, so the searches below fail as expectations instead of
  // throwing.
  std::string log = body.value("log", "");
  EXPECT_NE(log.find("diagnostic snapshot; selected=automatic active=none"), std::string::npos);
  EXPECT_NE(log.find("diagnostic upload requested"), std::string::npos);
}

TEST_F(LogUploadTest, ExportWithTheDNSJournalSaysSoBeforeItGoes) {
  signIn();
  writeFile(appDir() / "dns-routing.log", "query=private-lookup.example decision=vpn\n");
  // The switch has to be on while the dialog runs, because both the question's wording and the
  // export depend on it.
  setDNSRoutingLogExported(true);
  driver_->onNextDialog([this](QDialog* settings) {
    sendFrom(settings);
    click(buttonNamed(settings, "Отмена"));
  });
  openSettings(*ui_);
  // Switched off before the first assertion: a failed ASSERT returns from the test and would leave
  // it on for the tests that follow.
  setDNSRoutingLogExported(false);
  auto shown = newBoxes();
  ASSERT_GE(shown.size(), 1u);
  EXPECT_EQ(shown[0].text, diagnosticUploadQuestion(true));
  EXPECT_NE(shown[0].text.find("журнал маршрутизации DNS"), std::string::npos);
  auto sent = uploadService::get().service->lastRequest("/api/v1/client/diagnostics");
  ASSERT_TRUE(sent);
  // The looked-up name is written only by this test, so finding it shows that the journal went out
  // and that the request is not one left by an earlier test.
  EXPECT_NE(json::parse(sent->body).value("log", "").find("private-lookup.example"),
            std::string::npos);
}

TEST_F(LogUploadTest, DecliningTheQuestionSendsNothing) {
  signIn();
  // The answer is set ahead by the box title, so it has to be in place before the button is
  // pressed.
  ASSERT_FALSE(winsim::presetMessageBoxAnswer("Диагностика", win::IDCANCEL));
  const size_t before = uploads();
  driver_->onNextDialog([this](QDialog* settings) {
    // A plain click instead of sendFrom, as there is no upload to wait for: the box is already
    // answered and the button enabled when the click returns.
    click(buttonNamed(settings, "Отправить журнал"));
    auto shown = newBoxes();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].flags, 33u);
    EXPECT_EQ(shown[0].answer, win::IDCANCEL);
    EXPECT_TRUE(buttonNamed(settings, "Отправить журнал")->isEnabled());
    click(buttonNamed(settings, "Отмена"));
  });
  openSettings(*ui_);
  EXPECT_EQ(uploads(), before);
}

TEST_F(LogUploadTest, SignedOutAsksToSignInAndSendsNothing) {
  const size_t before = uploads();
  driver_->onNextDialog([this](QDialog* settings) {
    click(buttonNamed(settings, "Отправить журнал"));
    auto shown = newBoxes();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "Диагностика");
    EXPECT_EQ(shown[0].flags, 48u);
    EXPECT_EQ(shown[0].text,
              "Сначала войдите в аккаунт: данные аккаунта недоступны — обновите список серверов "
              "или войдите заново");
    EXPECT_TRUE(buttonNamed(settings, "Отправить журнал")->isEnabled());
    click(buttonNamed(settings, "Отмена"));
  });
  openSettings(*ui_);
  // The snapshot line is written only for an upload that goes ahead, so a refusal must leave the
  // log without it.
  EXPECT_EQ(readFile(appDir() / "diagnostic.log").find("diagnostic snapshot"), std::string::npos);
  EXPECT_EQ(uploads(), before);
}

}  // namespace
}  // namespace tessaline::testing
