// Removing devices and changing the password from the account dialog: the
// confirmation, the request, the end of the session when this device goes,
// the new token in every later call, and an answer without one.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>

#include "testbed/account-service/account_session_driver.h"
#include "tests/ui_account/account_world.h"
#include "tests/ui_session/manual_clock.h"
#include "vpn/client/cmd/tessaline/account/protected_files.h"
#include "vpn/client/cmd/tessaline/dialogs/dialog_entries_windows.h"
#include "vpn/client/cmd/tessaline/ui/session_windows.h"
#include "vpn/client/cmd/tessaline/ui/status_windows.h"
#include "vpn/client/cmd/tessaline/ui/upkeep_windows.h"

namespace tessaline::accounttest {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
constexpr const char* kRemovalAccountPath = "/api/v1/client/account";

// A connected worker as the client sees it through its files: it answers
// the deletion of its run marker with "down".
class fileWorker {
 public:
  // Both files are written before the thread starts, because the thread takes a missing marker as
  // the order to stop.
  explicit fileWorker(const fs::path& folder) : tunnel_(std::make_shared<tunnel>()) {
    fs::create_directories(folder);
    tunnel_->runMarkerPath = (folder / "run-test").string();
    tunnel_->statusPath = (folder / "status-test.txt").string();
    std::ofstream(tunnel_->runMarkerPath) << "";
    std::ofstream(tunnel_->statusPath) << "up: Рига · AmneziaWG 2.0";
    thread_ = std::thread([this] {
      while (!quit_ && fs::exists(tunnel_->runMarkerPath)) std::this_thread::sleep_for(5ms);
      if (quit_) return;
      // The temporary stream is closed at the end of this statement, so once stopped() is true the
      // "down" is already in the file.
      std::ofstream(tunnel_->statusPath, std::ios::trunc) << "down";
      stopped_ = true;
    });
  }
  ~fileWorker() {
    // Without the flag the join would never return in a test that leaves the marker in place. On
    // this path no "down" is written.
    quit_ = true;
    thread_.join();
  }
  std::shared_ptr<tunnel> handle() const { return tunnel_; }
  bool stopped() const { return stopped_; }

 private:
  std::shared_ptr<tunnel> tunnel_;
  std::atomic<bool> quit_{false}, stopped_{false};
  std::thread thread_;
};

class RemovalAndPassword : public signedInTest {
 protected:
  void SetUp() override {
    signedInTest::SetUp();
    presetResultBoxes();
    // Must be set before signing in, since the login is remembered as part of that.
    ui().rememberCheck->setChecked(true);
    ASSERT_TRUE(signIn());
  }

  // The boxes that tell how an operation ended are read, not answered.
  static void presetResultBoxes() {
    // "Сменить пароль" is the title of both the form's warnings and the service's refusals, so
    // tests tell them apart by text and flags.
    for (const char* title : {"Устройство удалено", "Пароль изменён", "Сменить пароль"}) {
      answerBoxWith(title, true);
    }
  }

  // Opens the account dialog and presses the removal button of the device.
  void removeDevice(const std::string& title) {
    ASSERT_TRUE(actInModal(
        "accountDialog",
        [&](QDialog* d) {
          QLabel* name = labelWith(d, title);
          ASSERT_NE(name, nullptr) << title;
          // The label sits two levels below its row. Searching for the button inside the row keeps
          // the press from hitting another device's button.
          QWidget* row = name->parentWidget()->parentWidget();
          QTest::mouseClick(button(row, "Удалить"), Qt::LeftButton);
        },
        [&] { beginOpenAccount(ui()); }));
  }

  // Fills the password dialog opened from the account dialog; act then
  // looks at what it shows (it may stay open).
  void changePassword(const std::string& current, const std::string& next,
                      const std::string& repeated,
                      const std::function<void(QDialog*)>& act = nullptr) {
    whenModal("accountDialog",
              [](QDialog* d) { QTest::mouseClick(button(d, "Сменить пароль"), Qt::LeftButton); });
    ASSERT_TRUE(actInModal(
        "passwordDialog",
        [&](QDialog* d) {
          // The fields are taken in the order current, new, repeated; the count is checked before
          // they are indexed.
          auto fields = d->findChildren<QLineEdit*>();
          ASSERT_EQ(fields.size(), 3);
          for (QLineEdit* f : fields) EXPECT_EQ(f->echoMode(), QLineEdit::Password);
          typeKeys(fields[0], current);
          typeKeys(fields[1], next);
          typeKeys(fields[2], repeated);
          QTest::mouseClick(button(d, "Сохранить"), Qt::LeftButton);
          // Runs straight after the press, while the dialog is still at hand if the input was
          // refused.
          if (act) act(d);
        },
        [&] { beginOpenAccount(ui()); }));
  }

  bool rememberedLoginStored() {
    auto path = rememberedLoginPath();
    return path.ok() && fs::exists(*path);
  }

  // The upkeep's timers, moved on by the test.
  testing::manualUpkeepClock clock_;
};

TEST_F(RemovalAndPassword, RemovingAnotherDevice) {
  testbed::deviceFixture tablet;
  // The id holds characters that cannot stand in a path segment as they are, to test the escaping
  // of the address.
  tablet.id = "tablet/1 ü";
  tablet.name = "Планшет";
  service().addDevice(account_, tablet);
  answerBoxWith("Удалить устройство", true);
  removeDevice("Планшет");
  ASSERT_TRUE(waitUntil([&] { return !boxesTitled("Устройство удалено").empty(); }));

  auto asked = boxesTitled("Удалить устройство");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].flags, 49u);
  EXPECT_EQ(asked[0].text,
            "Удалить устройство «Планшет»? Его VPN-сессия будет завершена, а приложение выйдет из "
            "аккаунта. Для повторной привязки потребуется перейти по ссылке из письма. История "
            "трафика аккаунта сохранится.");
  auto removal = service().lastRequest("/api/v1/client/account/devices/tablet/1 ü");
  ASSERT_TRUE(removal);
  EXPECT_EQ(removal->method, "DELETE");
  // The slash becomes %2F, so the id stays one segment; the space becomes %20 and ü its two UTF-8
  // bytes, %C3%BC. The lookup above uses the decoded path.
  EXPECT_EQ(removal->target, "/api/v1/client/account/devices/tablet%2F1%20%C3%BC");
  auto done = boxesTitled("Устройство удалено");
  EXPECT_EQ(done[0].flags, 64u);
  EXPECT_EQ(done[0].text, "Устройство удалено из аккаунта.");
  EXPECT_TRUE(signedIn(ui()));
  EXPECT_FALSE(ui().busy);
  EXPECT_EQ(service().devicesOf(account_).size(), 1u);
}

TEST_F(RemovalAndPassword, ACancelledRemovalSendsNothing) {
  service().addDevice(account_, testbed::deviceFixture{});
  answerBoxWith("Удалить устройство", false);
  removeDevice("Устройство");
  // Gives queued events a chance to run, so a request started by mistake has its chance to appear.
  QTest::qWait(0);
  for (const auto& d : service().devicesOf(account_)) {
    EXPECT_TRUE(requestsHere("/api/v1/client/account/devices/" + d.id).empty());
  }
  EXPECT_FALSE(ui().busy);
  EXPECT_EQ(service().devicesOf(account_).size(), 2u);
}

TEST_F(RemovalAndPassword, RemovingThisDeviceEndsTheSessionHere) {
  // Makes sure the file exists beforehand; otherwise the check that it was deleted would prove
  // nothing.
  ASSERT_TRUE(rememberedLoginStored());
  fileWorker worker(home_ / "run");
  // With a tunnel in place the client counts as connected and has a session to end.
  ui().active = worker.handle();
  const std::string mine = service().devicesOf(account_).front().name;
  answerBoxWith("Удалить устройство", true);
  removeDevice(mine + " · это устройство");

  ASSERT_TRUE(waitUntil([&] { return ui().accountLogoutInProgress; }));
  EXPECT_EQ(text(ui().statusTitle), "Устройство удалено из аккаунта");
  EXPECT_EQ(text(ui().statusDetail),
            "VPN-сессия завершена. При повторном входе мы отправим письмо для подтверждения "
            "устройства.");
  EXPECT_FALSE(signedIn(ui()));
  // The window lets go of the tunnel at once, while the worker may still be stopping; its end is
  // awaited further down.
  EXPECT_EQ(ui().active, nullptr);
  EXPECT_FALSE(rememberedLoginStored());
  EXPECT_TRUE(ui().nameEdit->text().isEmpty());
  EXPECT_TRUE(ui().passEdit->text().isEmpty());
  ASSERT_TRUE(waitUntil([&] { return worker.stopped() && !ui().busy; }));
  EXPECT_TRUE(service().devicesOf(account_).empty());
  // The status card already tells the outcome, so no box may repeat it.
  EXPECT_TRUE(boxesTitled("Устройство удалено").empty());
}

TEST_F(RemovalAndPassword, PasswordRefusalsKeepTheDialogOpen) {
  struct Case {
    const char* next;
    const char* repeated;
    const char* warning;
  };
  // "пароль7" has 7 characters but 13 bytes in UTF-8, so a check that counted bytes would accept
  // it. The second pair differs by a trailing space, which shows that passwords are compared
  // untrimmed.
  const Case cases[] = {
      {"пароль7", "пароль7", "Новый пароль должен содержать минимум 8 символов."},
      {"новый пароль", "новый пароль ", "Новые пароли не совпадают."},
  };
  for (const Case& c : cases) {
    // Clears the previous round's warning, so that exactly one box is expected for each case.
    uitest::clearBoxes();
    presetResultBoxes();
    bool stayedOpen = false;
    changePassword(kPassword, c.next, c.repeated, [&](QDialog* d) {
      stayedOpen = d->isVisible();
      d->reject();
    });
    auto warned = boxesTitled("Сменить пароль");
    ASSERT_EQ(warned.size(), 1u) << c.next;
    EXPECT_EQ(warned[0].text, c.warning);
    EXPECT_EQ(warned[0].flags, 48u);
    EXPECT_TRUE(stayedOpen);
  }
  EXPECT_FALSE(service().lastRequest("/api/v1/client/account/password"));
}

TEST_F(RemovalAndPassword, ANewPasswordBringsTheNewTokenEverywhere) {
  testbed::accountSessionDriver driver(service());
  // A watch carrying the old token must be open before the change, so that the test covers a call
  // caught in the middle.
  ASSERT_TRUE(driver.waitForPendingWatches(1, 20s));
  const std::string old = token();
  // Eight Cyrillic letters: long enough, whatever their bytes.
  changePassword(kPassword, "абвгдежз", "абвгдежз");
  ASSERT_TRUE(waitUntil([&] { return !boxesTitled("Пароль изменён").empty(); }));
  EXPECT_EQ(boxesTitled("Пароль изменён")[0].text, "Новый пароль сохранён.");
  EXPECT_EQ(boxesTitled("Пароль изменён")[0].flags, 64u);

  const std::string fresh = token();
  EXPECT_NE(fresh, old);
  EXPECT_EQ(ui().accountResponse.AccountToken, fresh);
  // Each server entry keeps its own copy of the token, and a stale one would be refused later.
  for (const serverConfig& s : ui().servers) EXPECT_EQ(s.AccountManagementToken, fresh);
  EXPECT_EQ(ui().credentials.password, "абвгдежз");
  auto remembered = loadRememberedLogin();
  ASSERT_TRUE(remembered.found);
  EXPECT_EQ(remembered.login.Password, "абвгдежз");

  // The old token has expired at the service: no logout, and the next calls
  // carry the new one.
  auto watching = [&](const std::string& t) {
    // May be empty when no watch was sent, so it is tested before its headers are read.
    auto last = service().lastRequest(testbed::kWatchPath);
    return service().pendingWatches() > 0 && last &&
           headerValue(last->headers, "Authorization") == "Bearer " + t;
  };
  // Minutes of upkeep pass while the client waits for its next watch.
  ASSERT_TRUE(waitUntil([&] {
    // The upkeep runs on the test's clock; moving it a minute at each check brings the next watch
    // without real waiting.
    clock_.advance(1min);
    return watching(fresh);
  }));
  ASSERT_TRUE(actInModal(
      "accountDialog", [](QDialog* d) { d->reject(); }, [&] { beginOpenAccount(ui()); }));
  EXPECT_EQ(headerValue(service().lastRequest(kRemovalAccountPath)->headers, "Authorization"),
            "Bearer " + fresh);
  EXPECT_FALSE(ui().accountLogoutInProgress);
  EXPECT_TRUE(signedIn(ui()));
}

TEST_F(RemovalAndPassword, AnAnswerWithoutATokenChangesNothing) {
  service().stripPasswordAnswerToken(true);
  const std::string old = token();
  changePassword(kPassword, "новый пароль", "новый пароль");
  ASSERT_TRUE(waitUntil([&] { return !boxesTitled("Сменить пароль").empty(); }));
  // Put back once the failure has been shown, so later password changes get a token again.
  service().stripPasswordAnswerToken(false);
  auto failed = boxesTitled("Сменить пароль");
  EXPECT_EQ(failed[0].flags, 16u);
  EXPECT_TRUE(failed[0].text.starts_with("Сервер ответил без нового токена аккаунта."));
  EXPECT_TRUE(boxesTitled("Пароль изменён").empty());
  EXPECT_EQ(token(), old);
  EXPECT_EQ(ui().accountResponse.AccountToken, old);
  for (const serverConfig& s : ui().servers) EXPECT_EQ(s.AccountManagementToken, old);
  // Password and token change together or not at all: keeping the new password with the old token
  // would leave memory and the stored login out of step.
  EXPECT_EQ(ui().credentials.password, kPassword);
  EXPECT_EQ(loadRememberedLogin().login.Password, kPassword);
  EXPECT_FALSE(ui().busy);
}

TEST_F(RemovalAndPassword, TheStoredSessionIsKeptCurrentNeverMade) {
  changePassword(kPassword, "первый новый", "первый новый");
  ASSERT_TRUE(waitUntil([&] { return !boxesTitled("Пароль изменён").empty(); }));
  // Never connected: nothing for the next start to connect to on its own.
  EXPECT_FALSE(loadLastSession());

  saveLastSession(ui().servers.front());
  ASSERT_TRUE(loadLastSession());
  // Typed in lower case on purpose: the stored session must carry the server list's spelling,
  // "Осло".
  ui().serverValue->setText("осло");
  // Without this the box from the first change would satisfy the next wait before the second
  // change is done.
  uitest::clearBoxes();
  presetResultBoxes();
  changePassword("первый новый", "второй новый", "второй новый");
  ASSERT_TRUE(waitUntil([&] { return !boxesTitled("Пароль изменён").empty(); }));
  auto stored = loadLastSession();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->ServerName, "Осло");
  EXPECT_EQ(stored->AccountManagementToken, token());
}

TEST_F(RemovalAndPassword, AWrongCurrentPasswordIsTheServicesWord) {
  changePassword("не тот пароль", "новый пароль", "новый пароль");
  ASSERT_TRUE(waitUntil([&] { return !boxesTitled("Сменить пароль").empty(); }));
  // The service's text is shown unchanged, with no prefix added by the client.
  EXPECT_EQ(boxesTitled("Сменить пароль")[0].text, "текущий пароль неверен");
  EXPECT_EQ(boxesTitled("Сменить пароль")[0].flags, 16u);
  EXPECT_TRUE(signedIn(ui()));
}

}  // namespace
}  // namespace tessaline::accounttest
