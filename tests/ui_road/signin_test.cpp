// Signing in through the window against the testbed account service: the
// trust decision, the device key, the account's answer in the window, and
// the failures with what each leaves on disk.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "controls_fixture.h"
#include "service_fixture.h"
#include "tests/uitest/uitest.h"
#include "vpn/client/cmd/tessaline/account/account_errors.h"
#include "vpn/client/cmd/tessaline/account/device_identity.h"
#include "vpn/client/cmd/tessaline/account/service_trust.h"
#include "vpn/client/cmd/tessaline/ui/session_windows.h"
#include "vpn/client/cmd/tessaline/ui/signin_windows.h"
#include "window_fixture.h"

namespace tessaline::uitest {
namespace {

using namespace std::chrono_literals;

// A port on loopback that takes connections (the kernel completes them), so
// the server probe of a sign-in measures a latency there.
class loopbackListener {
 public:
  loopbackListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    // The port in the address is zero, so bind lets the kernel choose a free one. getsockname then
    // writes the chosen port back into the same structure, from which it is read below in network
    // byte order.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      ADD_FAILURE() << "loopback listener";
    }
    port_ = ntohs(sa.sin_port);
  }
  ~loopbackListener() { ::close(fd_); }
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

class SignIn : public windowFixture {
 protected:
  // The trusted roots setting belongs to no window and would outlive a test. It is set anew before
  // and after each one, so that a stranger's CA chosen by one test does not reach the next.
  void SetUp() override {
    windowFixture::SetUp();
    clearBoxes();
    setTrustedRootsFile("");
    name_ = of().uniqueName("demo");
  }
  void TearDown() override {
    setTrustedRootsFile("");
    windowFixture::TearDown();
  }
  static accountServiceOfProcess& of() { return accountServiceOfProcess::get(); }
  static testbed::accountService& svc() { return of().service(); }

  // An account whose first server answers the probe and whose second does not.
  testbed::accountFixture account() {
    testbed::accountFixture a;
    a.name = name_;
    a.password = "пароль один";
    a.subscriptionExpiresAt = "2099-01-31T00:00:00Z";
    serverConfig fast = serverWith("Рига", true, true, false);
    // The listener is a member of the fixture, so its port is already open when the record is
    // built and stays open until the test is over.
    fast.RealityEndpoint = listener_.endpoint();
    serverConfig down = serverWith("Осло", true, true, false);
    // The service must never hold the device's key; records that carry one
    // anyway are stamped with the device's own.
    down.WGPrivateKey = "c2DjjzlaND3wFU89TDxeqI5sFz9gjBMmej6eo01jQNP=";
    a.servers = {fast, down};
    return a;
  }
  // The service is shared and keeps the requests of other tests too. Only logins whose body holds
  // this test's unique name count, which makes the number exact whatever ran before.
  int loginRequests() {
    int n = 0;
    for (const auto& r : svc().requests())
      if (r.path == "/api/v1/client/login" && r.body.find(name_) != std::string::npos) ++n;
    return n;
  }
  std::string log() {
    std::ifstream in(appData() / "diagnostic.log", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  std::string name_;
  loopbackListener listener_;
};

TEST_F(SignIn, ATrustedServiceSignsInAndListsTheServersWithLatencies) {
  svc().addAccount(account());
  openWindow();
  clientUI& ui = *ui_;
  // The blanks around the name are deliberate: the account name checked further down has none, so
  // the window has to trim what was typed.
  signInAs("  " + name_ + " ", "пароль один");
  // Checked straight after the click, before the wait below gives the sign-in time to finish.
  EXPECT_TRUE(ui.busy);
  EXPECT_FALSE(ui.loginBtn->isEnabled());
  ASSERT_TRUE(waitForTitle("Готово к подключению")) << shown(ui.statusDetail);
  EXPECT_EQ(shown(ui.statusDetail), "Выберите сервер и протокол, затем нажмите «Подключиться».");
  EXPECT_FALSE(ui.authCard->isVisible());
  EXPECT_TRUE(ui.connectionCard->isVisible());
  // Two servers and the automatic choice in front of them. The latency in entry 1 differs from run
  // to run, so only the text around the number is compared.
  ASSERT_EQ(ui.serverCombo->count(), 3);
  EXPECT_EQ(ui.serverCombo->itemText(0).toStdString(), "Автоматически — лучший доступный");
  EXPECT_TRUE(ui.serverCombo->itemText(1).startsWith(QString::fromUtf8("Рига (")))
      << ui.serverCombo->itemText(1).toStdString();
  EXPECT_TRUE(ui.serverCombo->itemText(1).endsWith(QString::fromUtf8(" мс)")));
  EXPECT_EQ(ui.serverCombo->itemText(2).toStdString(), "Осло — недоступен");
  EXPECT_EQ(shown(ui.serverHint), "Доступно: 1 из 2 · автовыбор и переключение при сбое");
  // rfind with position 0 matches at the very start or not at all, so this is a prefix check. The
  // number of days left depends on the day of the run and is left out.
  EXPECT_EQ(shown(ui.subscriptionLabel).rfind("Тариф: Базовый · осталось ", 0), 0u)
      << shown(ui.subscriptionLabel);
  EXPECT_EQ(ui.accountName, name_);
  EXPECT_TRUE(ui.serverCombo->isEnabled());
  EXPECT_FALSE(ui.nameEdit->isEnabled());
  // A public chain: no pin used, none stored.
  EXPECT_FALSE(fs::exists(appData() / "pins.json"));
  EXPECT_EQ(ui.credentialsFingerprint, "");
  // Every record carries the device's own key and the account's data.
  existingDeviceKey device = loadExistingDeviceKey(accountServiceEndpoint(), name_);
  ASSERT_TRUE(device.found);
  for (const serverConfig& s : ui.servers) {
    EXPECT_EQ(s.WGPrivateKey, device.privateKey) << s.ServerName;
    EXPECT_EQ(s.AccountName, name_);
    EXPECT_EQ(s.AccountResolverGateway, accountServiceEndpoint());
    EXPECT_FALSE(s.AccountManagementToken.empty());
  }
  // The replacement of the keys has to be reported with the number of records, but the device's
  // own key must not get into the log.
  EXPECT_NE(log().find("account service sent device private keys; replaced by the device key; "
                       "servers=2"),
            std::string::npos)
      << log();
  EXPECT_EQ(log().find(device.privateKey), std::string::npos);
  EXPECT_FALSE(fs::exists(appData() / "credentials.dat"));
  screenshot("main-ready");
}

// Follows one pin through its whole life: shown in the question, stored in pins.json, handed to
// the later account calls and to each server record, and used again by a new window without a
// second question.
TEST_F(SignIn, AnUntrustedCertificateIsAskedOnceAndItsPinKeptForEveryCall) {
  svc().addAccount(account());
  // With only the stranger's CA as root, the service's chain does not verify, and the sign-in has
  // to ask the user.
  setTrustedRootsFile(of().strangerCAFile());
  presetBox("Первое подключение к шлюзу", win::IDOK);
  openWindow();
  // The box is ticked so that the second window below has a name and password to sign in with;
  // nothing is typed there.
  tick(ui_->rememberCheck);
  signInAs(name_, "пароль один");
  ASSERT_TRUE(waitForTitle("Готово к подключению")) << shown(ui_->statusDetail);
  auto asked = boxes();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].title, "Первое подключение к шлюзу");
  EXPECT_EQ(asked[0].flags, 49u);
  const std::string pin = svc().leafPin();
  EXPECT_NE(asked[0].text.find("Отпечаток TLS-сертификата:\n\n" + pin + "\n\n"), std::string::npos)
      << asked[0].text;
  std::ifstream pins(appData() / "pins.json");
  std::string stored((std::istreambuf_iterator<char>(pins)), {});
  EXPECT_NE(stored.find(pin), std::string::npos) << stored;
  // The pin of the sign-in is the pin of every later account call.
  auto conn = clientAccountConnection(*ui_);
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  EXPECT_EQ(conn->fingerprint, pin);
  EXPECT_EQ(conn->gateway, accountServiceEndpoint());
  for (const serverConfig& s : ui_->servers) EXPECT_EQ(s.AccountResolverFingerprint, pin);

  // The next start asks nothing: the stored pin is used.
  closeWindow();
  // Drops the question recorded above. Without this the check for no boxes after the second
  // sign-in would see the first one.
  clearBoxes();
  openWindow();
  EXPECT_EQ(ui_->nameEdit->text().toStdString(), name_);
  click(ui_->loginBtn);
  ASSERT_TRUE(waitForTitle("Готово к подключению")) << shown(ui_->statusDetail);
  EXPECT_TRUE(boxes().empty());
  EXPECT_EQ(ui_->credentialsFingerprint, pin);
}

TEST_F(SignIn, ACancelledCertificateQuestionStoresNothing) {
  svc().addAccount(account());
  setTrustedRootsFile(of().strangerCAFile());
  presetBox("Первое подключение к шлюзу", win::IDCANCEL);
  openWindow();
  signInAs(name_, "пароль один");
  EXPECT_EQ(titleWhenIdle(), "Не удалось войти");
  EXPECT_EQ(shown(ui_->statusDetail), "подтверждение сертификата отменено");
  EXPECT_EQ(boxes().size(), 1u);
  EXPECT_FALSE(fs::exists(appData() / "pins.json"));
  // The question comes before the login request, so after a refusal the password has not been sent
  // to the service.
  EXPECT_EQ(loginRequests(), 0);
  EXPECT_TRUE(ui_->authCard->isVisible());
}

TEST_F(SignIn, AKeyBoundElsewhereIsRotatedOnceAndSignedInAgain) {
  svc().addAccount(account());
  // Creates the device key before the window does, for the same endpoint and name. The sign-in
  // then finds this key, which the next line has the service treat as bound to another device.
  auto identity = loadOrCreateDeviceIdentity(accountServiceEndpoint(), name_);
  ASSERT_TRUE(identity.ok());
  svc().bindDeviceKeyElsewhere(identity->publicKey);
  openWindow();
  signInAs(name_, "пароль один");
  ASSERT_TRUE(waitForTitle("Готово к подключению")) << shown(ui_->statusDetail);
  // One login refused for the old key and one with the new key. A third would mean that the
  // rotation repeats itself.
  EXPECT_EQ(loginRequests(), 2);
  existingDeviceKey now = loadExistingDeviceKey(accountServiceEndpoint(), name_);
  EXPECT_NE(now.privateKey, identity->privateKey);
  for (const serverConfig& s : ui_->servers) EXPECT_EQ(s.WGPrivateKey, now.privateKey);
}

// The remembered login and the last session are written first, so that their removal can be seen.
// Both files have to go, along with the password in the field and the tick, while the card stays
// ready for another try.
TEST_F(SignIn, AReactivationDemandForgetsTheSessionAndTheLogin) {
  svc().addAccount(account());
  svc().demandReactivation(name_, {403,
                                   {{"X-Korvestane-Error-Code", "device_reactivation_required"}},
                                   R"({"masked_email":"d***@example.test"})"});
  // The call returns an error value, so false means that the login was saved.
  ASSERT_FALSE(saveRememberedLogin(accountServiceEndpoint(), name_, "пароль один"));
  saveLastSession(serverWith("Рига", true, false, false));
  openWindow();
  // A precondition: the window has picked up the remembered login, and the click below can sign in
  // without typing.
  ASSERT_TRUE(ui_->rememberCheck->isChecked());
  click(ui_->loginBtn);
  EXPECT_EQ(titleWhenIdle(), "Подтвердите устройство") << shown(ui_->statusDetail);
  EXPECT_EQ(textColorOf(ui_->statusTitle), toQColor(warningColor));
  EXPECT_FALSE(fs::exists(appData() / "credentials.dat"));
  EXPECT_FALSE(fs::exists(appData() / "session.dat"));
  EXPECT_FALSE(ui_->rememberCheck->isChecked());
  EXPECT_TRUE(ui_->passEdit->text().isEmpty());
  EXPECT_FALSE(ui_->hasRemembered);
  EXPECT_TRUE(ui_->authCard->isVisible());
  EXPECT_TRUE(ui_->loginBtn->isEnabled());
}

// The service answers 200, so this is a successful sign-in and not a failure: the account is open,
// but the server list is empty and the only combo entry says why. The message has to appear both
// in the status and in the server hint.
TEST_F(SignIn, AnExpiredSubscriptionSignsInWithoutVPN) {
  svc().addAccount(account());
  loginResponse answer;
  answer.Name = name_;
  answer.Tariff = "Базовый";
  answer.SubscriptionExpiresAt = "2024-03-01T00:00:00Z";
  answer.AccessStatus = "subscription_expired";
  answer.AccountToken = "token-expired-subscription";
  svc().script("POST", "/api/v1/client/login",
               {200, {{"Content-Type", "application/json"}}, loginResponseToJson(answer).dump()});
  // The scripted answer's token is none the service issued: its presets are
  // out of reach, which a sign-in shrugs off.
  svc().script("GET", "/api/v1/client/routing-presets", {503, {}, "later"});
  openWindow();
  signInAs(name_, "пароль один");
  ASSERT_TRUE(waitForTitle("Вход выполнен")) << shown(ui_->statusDetail);
  const std::string message =
      "Подписка закончилась. Аккаунт и техническая поддержка доступны, но для подключения VPN "
      "продлите подписку.";
  EXPECT_EQ(shown(ui_->statusDetail), message);
  ASSERT_EQ(ui_->serverCombo->count(), 1);
  EXPECT_EQ(ui_->serverCombo->itemText(0).toStdString(), "VPN недоступен — нужна подписка");
  EXPECT_EQ(shown(ui_->serverHint), message);
  EXPECT_EQ(textColorOf(ui_->serverHint), toQColor(warningColor));
  EXPECT_EQ(shown(ui_->subscriptionLabel), "Подписка закончилась 01.03.2024");
  EXPECT_TRUE(ui_->servers.empty());
  // The one entry in the combo box is a notice and not a server, so it must not count as a
  // selection to connect with.
  EXPECT_FALSE(selectionReady(*ui_).first);
}

// The rows share one window, so each of them also shows that the failure before it left the card
// usable. The last row has no fixed detail text; there it is enough that some text is shown.
TEST_F(SignIn, FailuresStayOnTheCardWithTheirText) {
  svc().addAccount(account());
  struct {
    const char* what;
    std::string name, password;
    std::optional<testbed::scriptedAnswer> answer;
    const char* title;
    const char* detail;
  } rows[] = {
      {"empty password", name_, "", std::nullopt, "Нужны данные для входа",
       "Заполните логин и пароль."},
      {"blank name", "   ", "x", std::nullopt, "Нужны данные для входа",
       "Заполните логин и пароль."},
      {"wrong password", name_, "пароль два", std::nullopt, "Не удалось войти",
       "неверный логин или пароль"},
      {"service down", name_, "пароль один",
       testbed::scriptedAnswer{503, {}, "service unavailable"}, "Не удалось войти", nullptr},
  };
  openWindow();
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // Only the row with an answer scripts the service; the wrong password is judged by the service
    // itself against the account added above.
    if (r.answer) svc().script("POST", "/api/v1/client/login", *r.answer);
    signInAs(r.name, r.password);
    EXPECT_EQ(titleWhenIdle(), r.title);
    if (r.detail) {
      EXPECT_EQ(shown(ui_->statusDetail), r.detail);
    }
    EXPECT_FALSE(shown(ui_->statusDetail).empty());
    EXPECT_TRUE(ui_->authCard->isVisible());
    EXPECT_TRUE(ui_->loginBtn->isEnabled());
    EXPECT_FALSE(signedIn(*ui_));
  }
}

TEST_F(SignIn, TheEndOfTheLoopAnswersAPendingQuestionNo) {
  openWindow();
  base::ContextPtr loop = uiLoopContext();
  // Starts at -1, so that a missing answer can be told from a yes (1) and a no (0).
  std::atomic<int> answer{-1};
  std::thread asker([&] { answer = confirmFingerprint(*ui_, loop, std::string(64, 'a')) ? 1 : 0; });
  // The question is queued for this thread, which ends the loop instead.
  uiLoopEnded();
  // The join returns only if the end of the loop releases the waiting thread; a question still
  // waiting for its answer would hang the test here.
  asker.join();
  EXPECT_EQ(answer.load(), 0);
  // Gives a question still in the queue its chance to run. It must not open a box after it has
  // been answered.
  QCoreApplication::processEvents();
  EXPECT_TRUE(boxes().empty());
}

}  // namespace
}  // namespace tessaline::uitest
