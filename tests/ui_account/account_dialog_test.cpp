// The account dialog as the user opens it from the main window: what it
// shows of the account and its devices, its height, the switch button, and
// an answer that comes too late or fails.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "testbed/account-service/account_session_driver.h"
#include "tests/ui_account/account_world.h"
#include "vpn/client/cmd/tessaline/dialogs/dialog_entries_windows.h"
#include "vpn/client/cmd/tessaline/ui/status_windows.h"
#include "vpn/client/cmd/tessaline/ui/theme_windows.h"

namespace tessaline::accounttest {
namespace {

using namespace std::chrono_literals;
constexpr const char* kAccountPath = "/api/v1/client/account";

class AccountDialog : public signedInTest {};

TEST_F(AccountDialog, ShowsTheAccountItsTrafficAndEveryDevice) {
  ASSERT_TRUE(signIn());
  const std::string mine = deviceID();
  ASSERT_FALSE(mine.empty());
  // Signing in has already registered this client's device, so it is changed in place and the
  // service keeps it as the current one. The byte counts sit on 1024 steps: 1048576 is shown as
  // "1.0 МБ" and 2048 as "2.0 КБ".
  service().updateDevice(mine, [](testbed::deviceFixture& d) {
    d.name = "Рабочий ПК";
    d.clientVersion = "1.2.3";
    d.downloadBytes = 1048576;
    d.uploadBytes = 2048;
    d.connected = true;
    d.activeProtocols = "AmneziaWG";
  });
  testbed::deviceFixture phone;
  phone.name = "Телефон";
  // A dash as client type is treated as no type: the line expected below starts with "Android" and
  // has no type part. The 1536 bytes set for this device are 1.5 × 1024, hence "↓ 1.5 КБ".
  phone.clientType = "—";
  phone.os = "Android";
  phone.clientVersion = "2.1.0";
  phone.downloadBytes = 1536;
  service().addDevice(account_, phone);
  testbed::deviceFixture old;
  old.name = "Старый ноутбук";
  // With type, system and version all empty, the dialog has to fall back to "Тип клиента не
  // определён", and the disabled device reads "Неактивно".
  old.clientType = old.os = old.clientVersion = "";
  old.enabled = false;
  service().addDevice(account_, old);
  // The account totals are set apart from the device counters and are not their sum, so the test
  // can tell the two blocks of the dialog apart: 5 << 30 is shown as "5.0 ГБ", 3 << 20 as "3.0
  // МБ".
  service().setAccountTraffic(account_, 5LL << 30, 3LL << 20);

  std::vector<std::string> labels;
  std::vector<std::string> icons;
  int minimumHeight = 0;
  bool switchEnabled = false;
  bool busyWhileOpen = true;
  // The callback runs inside the dialog's modal loop, so it copies what it needs into locals, and
  // the checks on them follow once the dialog is closed. It also has to close the dialog itself,
  // or actInModal waits until its limit and returns false.
  ASSERT_TRUE(actInModal(
      "accountDialog",
      [&](QDialog* d) {
        labels = labelTexts(d);
        for (QWidget* w : d->findChildren<QWidget*>()) {
          // Device icons are recognised by their 52×52 size alone; another widget of that size in
          // the dialog would add an entry to the list.
          if (w->size() == QSize(52, 52)) icons.push_back(w->accessibleName().toStdString());
        }
        minimumHeight = d->minimumHeight();
        switchEnabled = button(d, "Сменить аккаунт")->isEnabled();
        // Busy covers only the fetch of the overview: it has to be cleared by the time the dialog
        // is on screen.
        busyWhileOpen = ui().busy;
        EXPECT_EQ(d->windowTitle().toStdString(), "Аккаунт Korvestane");
        EXPECT_EQ(button(d, "Промокод")->toolTip().toStdString(),
                  "Проверить скидку или применить бонус");
        QTest::mouseClick(button(d, "Закрыть"), Qt::LeftButton);
      },
      [&] { beginOpenAccount(ui()); }));

  EXPECT_EQ(minimumHeight, 630);
  EXPECT_EQ(icons,
            (std::vector<std::string>{"Клиент Windows", "Клиент Android", "VPN-устройство"}));
  EXPECT_TRUE(switchEnabled);
  EXPECT_FALSE(busyWhileOpen);
  auto has = [&](const std::string& t) {
    return std::find(labels.begin(), labels.end(), t) != labels.end();
  };
  EXPECT_TRUE(has(account_));
  EXPECT_TRUE(has("Тариф: Базовый · без ограничения"));
  EXPECT_TRUE(has("ЭТО УСТРОЙСТВО"));
  EXPECT_TRUE(has("↓ 1.0 МБ"));
  EXPECT_TRUE(has("↑ 2.0 КБ"));
  EXPECT_TRUE(has("ВЕСЬ АККАУНТ"));
  EXPECT_TRUE(has("↓ 5.0 ГБ"));
  EXPECT_TRUE(has("↑ 3.0 МБ"));
  EXPECT_TRUE(has("УСТРОЙСТВА"));
  EXPECT_FALSE(has("Привязанных устройств нет."));
  EXPECT_TRUE(has("Рабочий ПК · это устройство"));
  EXPECT_TRUE(has("desktop · Windows · v1.2.3 · Активно"));
  EXPECT_TRUE(has("↓ 1.0 МБ · ↑ 2.0 КБ · подключено · AmneziaWG"));
  EXPECT_TRUE(has("Телефон"));
  EXPECT_TRUE(has("Android · v2.1.0 · Активно"));
  EXPECT_TRUE(has("↓ 1.5 КБ · ↑ 0 Б"));
  EXPECT_TRUE(has("Старый ноутбук"));
  EXPECT_TRUE(has("Тип клиента не определён · Неактивно"));
  EXPECT_FALSE(ui().busy);
}

TEST_F(AccountDialog, AnAccountWithoutDevices) {
  ASSERT_TRUE(signIn());
  // The scripted answer has no traffic fields and no devices, so both download labels, for this
  // device and for the whole account, must read "↓ 0 Б"; that is the count of 2 at the end. The
  // empty tariff becomes "Не назначен", and 3 days takes the plural form "дня".
  service().script("GET", kAccountPath,
                   {200,
                    {{"Content-Type", "application/json"}},
                    R"({"name":"Пустой","tariff":"","subscription_unlimited":false,
                        "subscription_days_remaining":3,"devices":[]})"});
  std::vector<std::string> labels;
  int minimumHeight = 0;
  ASSERT_TRUE(actInModal(
      "accountDialog",
      [&](QDialog* d) {
        labels = labelTexts(d);
        minimumHeight = d->minimumHeight();
        d->reject();
      },
      [&] { beginOpenAccount(ui()); }));
  EXPECT_EQ(minimumHeight, 360);
  auto has = [&](const std::string& t) {
    return std::find(labels.begin(), labels.end(), t) != labels.end();
  };
  EXPECT_TRUE(has("Пустой"));
  EXPECT_TRUE(has("Тариф: Не назначен · осталось 3 дня"));
  EXPECT_TRUE(has("Привязанных устройств нет."));
  // No device marked as this one: nothing counted for it.
  EXPECT_EQ(std::count(labels.begin(), labels.end(), "↓ 0 Б"), 2);
}

TEST_F(AccountDialog, ManyDevicesScrollWithinTheTallestDialog) {
  ASSERT_TRUE(signIn());
  // Seven devices are added to the one created by signing in, which makes eight rows.
  for (int i = 0; i < 7; ++i) {
    testbed::deviceFixture d;
    d.name = "Устройство " + std::to_string(i + 1);
    service().addDevice(account_, d);
  }
  int minimumHeight = 0, neededHeight = 0, rows = 0;
  ASSERT_TRUE(actInModal(
      "accountDialog",
      [&](QDialog* d) {
        minimumHeight = d->minimumHeight();
        neededHeight = d->minimumSizeHint().height();
        // Each device row holds one push button and the dialog has four others, so 12 buttons give
        // 8 rows. A button added elsewhere in the dialog changes the 4.
        rows = static_cast<int>(d->findChildren<QPushButton*>().size()) - 4;
        d->reject();
      },
      [&] { beginOpenAccount(ui()); }));
  EXPECT_EQ(minimumHeight, 690);
  // The layout's own minimum must fit as well; otherwise the rows would push the dialog past 690
  // instead of scrolling.
  EXPECT_LE(neededHeight, 690);
  EXPECT_EQ(rows, 8);
}

TEST_F(AccountDialog, NoAccountSwitchWhileATunnelIsActive) {
  ASSERT_TRUE(signIn());
  // An empty tunnel object is enough here, since a non-null pointer is what counts as an active
  // tunnel.
  ui().active = std::make_shared<tunnel>();
  bool switchEnabled = true;
  std::string tip;
  ASSERT_TRUE(actInModal(
      "accountDialog",
      [&](QDialog* d) {
        QPushButton* b = button(d, "Сменить аккаунт");
        switchEnabled = b->isEnabled();
        tip = b->toolTip().toStdString();
        d->reject();
      },
      [&] { beginOpenAccount(ui()); }));
  ui().active.reset();
  EXPECT_FALSE(switchEnabled);
  EXPECT_EQ(tip, "Для смены аккаунта сначала отключите VPN");
}

TEST_F(AccountDialog, SwitchingAccountsSignsOut) {
  ASSERT_TRUE(signIn());
  ASSERT_TRUE(actInModal(
      "accountDialog",
      [&](QDialog* d) { QTest::mouseClick(button(d, "Сменить аккаунт"), Qt::LeftButton); },
      [&] { beginOpenAccount(ui()); }));
  EXPECT_FALSE(signedIn(ui()));
  EXPECT_EQ(text(ui().statusDetail), "Введите данные другого аккаунта.");
  EXPECT_TRUE(ui().nameEdit->text().isEmpty());
}

TEST_F(AccountDialog, AnOverviewThatArrivesAfterTheSignOutIsDropped) {
  ASSERT_TRUE(signIn());
  testbed::accountSessionDriver driver(service());
  // The client's watch request has to be waiting at the service first, so that the revocation
  // below reaches the client through it.
  ASSERT_TRUE(driver.waitForPendingWatches(1, 20s));
  // Taken before the sign-out, because the log line names both the generation the request began
  // with and the one current when its answer arrives.
  const uint64_t generation = ui().accountGeneration;
  service().holdAnswers(kAccountPath);
  beginOpenAccount(ui());
  EXPECT_TRUE(ui().busy);
  // The request must have reached the service before the session is revoked; otherwise the
  // sign-out could come first and there would be no late answer to drop.
  ASSERT_TRUE(service().waitForRequests("GET", kAccountPath, 1, 20s));

  // The service ends the session while the overview is on its way.
  driver.revokeAccount(account_);
  // Waiting for the logout here also makes sure that the generation has moved on before the
  // expected log text is put together from it.
  ASSERT_TRUE(waitUntil([&] { return ui().accountLogoutInProgress && !ui().busy; }));
  service().releaseAnswers(kAccountPath);
  const std::string discarded =
      "discarded stale account overview; generation=" + std::to_string(generation) +
      " current=" + std::to_string(ui().accountGeneration);
  ASSERT_TRUE(waitUntil([&] { return !logLines(discarded).empty(); }));
  // One more pass over the event queue, so that a dialog or box queued by the late answer would
  // show up in the checks below.
  QTest::qWait(0);
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  EXPECT_FALSE(ui().busy);
  EXPECT_TRUE(boxesTitled("Аккаунт").empty());
}

TEST_F(AccountDialog, AnOverviewForATokenNoLongerInUseIsDroppedAndFreesTheWindow) {
  ASSERT_TRUE(signIn());
  service().holdAnswers(kAccountPath);
  beginOpenAccount(ui());
  ASSERT_TRUE(service().waitForRequests("GET", kAccountPath, 1, 20s));
  // The account's token moves on within the same signed-in period.
  ui().accountResponse.AccountToken = "rotated";
  // The token is kept in the response and in each server entry, so both are changed together. The
  // generation stays the same, so the log line carries one number twice and only the differing
  // token can cause the drop.
  for (serverConfig& s : ui().servers) s.AccountManagementToken = "rotated";
  service().releaseAnswers(kAccountPath);
  const std::string generation = std::to_string(ui().accountGeneration);
  ASSERT_TRUE(waitUntil([&] {
    return !logLines("discarded stale account overview; generation=" + generation +
                     " current=" + generation)
                .empty();
  }));
  QTest::qWait(0);
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  EXPECT_FALSE(ui().busy);
  EXPECT_TRUE(signedIn(ui()));
}

TEST_F(AccountDialog, FailuresOfTheOverview) {
  ASSERT_TRUE(signIn());
  // The answer is preset before the request starts, because the box appears while the test is
  // waiting for it.
  answerBoxWith("Аккаунт", true);
  std::string longMessage = "сбой\r\nна\tсервере ";
  // Each repeat adds 23 bytes of UTF-8, about 2300 in all, so the limit of 500 bytes below holds
  // only if the text is cut. The line break and tab before it must each come out as one space.
  for (int i = 0; i < 100; ++i) longMessage += "подробности ";
  nlohmann::json body{{"message", longMessage}};
  service().script("GET", kAccountPath, {500, {{"Content-Type", "application/json"}}, body.dump()});
  beginOpenAccount(ui());
  ASSERT_TRUE(waitUntil([&] { return !boxesTitled("Аккаунт").empty(); }));
  auto box = boxesTitled("Аккаунт").front();
  EXPECT_EQ(box.flags, 16u);
  EXPECT_TRUE(box.text.starts_with("сбой на сервере подробности")) << box.text;
  EXPECT_EQ(box.text.find('\n'), std::string::npos);
  EXPECT_LT(box.text.size(), 500u);
  EXPECT_FALSE(ui().busy);
  EXPECT_TRUE(signedIn(ui()));

  // An expired session signs the user out instead of showing a box.
  service().expireSession(token());
  beginOpenAccount(ui());
  ASSERT_TRUE(waitUntil([&] { return !signedIn(ui()); }));
  EXPECT_EQ(text(ui().statusTitle), "Сессия аккаунта завершена");
  // The one box is the earlier failure, which is still on record; the expired session must not add
  // a second.
  EXPECT_EQ(boxesTitled("Аккаунт").size(), 1u);
}

}  // namespace
}  // namespace tessaline::accounttest
