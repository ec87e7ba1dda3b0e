// The sign-up dialog from the sign-in card: the form's refusals in order,
// the registration, the confirmation mail followed at its back-off times
// until it is decided, the dialog closed on the way, and a login taken.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include <QApplication>
#include <QLineEdit>

#include "tests/ui_account/account_world.h"
#include "vpn/client/cmd/tessaline/dialogs/dialog_entries_windows.h"
#include "vpn/client/cmd/tessaline/dialogs/registration_form.h"
#include "vpn/client/cmd/tessaline/dialogs/registration_windows.h"
#include "vpn/client/cmd/tessaline/ui/background_windows.h"
#include "vpn/client/cmd/tessaline/ui/theme_windows.h"

namespace tessaline::accounttest {
namespace {

using namespace std::chrono_literals;
// Runs the sign-up dialog against the test service while a replaced wait function controls the
// pace of the mail polling. A test scripts the service's answers, fills the form inside the modal
// dialog and presses the button; the registration and the polling then go on in the background.
// Results are copied out of the widgets before the dialog closes and checked afterwards together
// with the requests received. Tests that count polling calls first wait for the background tasks
// to end, or for the text that marks the end of the polling.
constexpr const char* kRegisterPath = "/api/v1/client/register";
constexpr const char* kMailPath = "/api/v1/client/mail/status";

// The waits of the mail polling as the test lets them pass: each is noted,
// and passes at once unless held, when it lasts until released or stopped.
class pollClock {
 public:
  // The function in force is saved before it is replaced. The replacement captures this object, so
  // the destructor must put the old one back before the members go away.
  pollClock() : saved_(mailPollWaitInForce()) {
    mailPollWaitInForce() = [this](const base::ContextPtr& stop, std::chrono::seconds d) {
      {
        // The wait runs in a background task while the test reads the list, so both sides take the
        // lock. It is released before the holding loop, or delays() would block for as long as the
        // wait is held.
        std::lock_guard lock(mu_);
        delays_.push_back(d);
      }
      while (held_ && !stop->done()) stop->waitFor(5ms);
      // True means the time has passed and the next status call may go out; false means the
      // polling was stopped. The loop above waits in steps of 5 ms, so a release is noticed within
      // about one step.
      return !stop->done();
    };
  }
  ~pollClock() { mailPollWaitInForce() = saved_; }
  void hold(bool on) { held_ = on; }
  std::vector<std::chrono::seconds> delays() {
    std::lock_guard lock(mu_);
    return delays_;
  }

 private:
  mailPollWait saved_;
  std::mutex mu_;
  std::vector<std::chrono::seconds> delays_;
  // Atomic because the test switches it while a background wait is reading it.
  std::atomic<bool> held_{false};
};

// The pointers belong to the dialog, so a form may be used only while that dialog exists.
struct signUpForm {
  QLineEdit *login, *email, *password, *repeat;
  QLabel* status;
};

signUpForm formOf(QDialog* d) {
  auto edits = d->findChildren<QLineEdit*>();
  // Relies on the dialog creating its fields in the order login, e-mail, password, repeat; it must
  // have at least four.
  signUpForm f{edits[0], edits[1], edits[2], edits[3], nullptr};
  for (QLabel* l : d->findChildren<QLabel*>()) {
    // The status label is told apart by its minimum height of 38. If none matches, status stays
    // null.
    if (l->minimumHeight() == 38) f.status = l;
  }
  return f;
}

void fill(const signUpForm& f, const std::string& login, const std::string& email,
          const std::string& password, const std::string& repeat) {
  // All four fields are emptied first, because the refusal cases reuse one dialog and typed keys
  // would add to the old text.
  for (QLineEdit* e : {f.login, f.email, f.password, f.repeat}) e->clear();
  typeKeys(f.login, login);
  typeKeys(f.email, email);
  typeKeys(f.password, password);
  typeKeys(f.repeat, repeat);
}

class SignUp : public signedInTest {
 protected:
  size_t requestsOf(const std::string& path) { return requestsHere(path).size(); }
  // As a member it replaces the wait before SetUp runs and restores it after TearDown, so no test
  // polls in real time.
  pollClock clock_;
};

TEST_F(SignUp, RefusalsInTheFormsOrderSendNothing) {
  struct Case {
    const char *login, *email, *password, *repeat, *text;
    int focus;  // 0 login, 1 e-mail, 2 password, 3 repeat
  };
  // Each row is valid up to the field it names, and the first two are also wrong further on, which
  // fixes the order of the checks. "1234567" is one character short of 8; the last pair differs in
  // its final letter alone.
  const Case cases[] = {
      {"   ", "", "", "", "Введите логин.", 0},
      {"bob", "abc", "", "", "Введите корректную электронную почту.", 1},
      {"bob", "bob@example.test", "1234567", "1234567",
       "Пароль должен содержать не менее 8 символов.", 2},
      {"bob", "bob@example.test", "long password", "long passwort", "Пароли не совпадают.", 3},
  };
  ASSERT_TRUE(actInModal(
      "registrationDialog",
      [&](QDialog* d) {
        EXPECT_EQ(d->windowTitle().toStdString(), "Регистрация Korvestane");
        signUpForm f = formOf(d);
        QLineEdit* fields[] = {f.login, f.email, f.password, f.repeat};
        for (const Case& c : cases) {
          fill(f, c.login, c.email, c.password, c.repeat);
          QTest::mouseClick(button(d, "Зарегистрироваться"), Qt::LeftButton);
          EXPECT_EQ(text(f.status), c.text);
          EXPECT_EQ(colorOf(f.status), toQColor(warningColor)) << c.text;
          // The cursor goes to the field to be corrected, so the user can type at once.
          EXPECT_EQ(d->focusWidget(), fields[c.focus]) << c.text;
          EXPECT_TRUE(button(d, "Зарегистрироваться")->isEnabled());
        }
        d->reject();
      },
      [&] { openRegistrationDialog(ui()); }));
  EXPECT_EQ(requestsOf(kRegisterPath), 0u);
}

TEST_F(SignUp, RegistersAndFollowsTheMailUntilItIsSent) {
  const std::string login = accountWorld::get().uniqueName("new");
  // The three states are handed out one per status call, so the third call ends the polling.
  service().setRegistrationScript(
      {"",
       true,
       {{"queued", ""}, {"sending", "Письмо отправляется"}, {"sent", "Письмо отправлено"}}});
  // A password left in the sign-in card belongs to another login and must be gone once the new
  // login is copied there.
  ui().passEdit->setText("осталось от прошлого входа");
  std::string registered, followed, button1, button2;
  QColor registeredColor, followedColor;
  bool inputsDisabled = false;
  ASSERT_TRUE(actInModal(
      "registrationDialog",
      [&](QDialog* d) {
        signUpForm f = formOf(d);
        // Held before the press, so the polling stops in its first wait and the state right after
        // registration can be read without a race.
        clock_.hold(true);
        fill(f, " " + login + " ", " " + login + "@example.test ", "long password",
             "long password");
        QTest::mouseClick(button(d, "Зарегистрироваться"), Qt::LeftButton);
        EXPECT_FALSE(button(d, "Зарегистрироваться")->isEnabled());
        EXPECT_EQ(text(f.status), "Создаю аккаунт и отправляю письмо…");
        // A noted delay shows that the registration was answered. The window may get its new text
        // a moment later, hence the second wait.
        ASSERT_TRUE(waitUntil([&] { return !clock_.delays().empty(); }));
        ASSERT_TRUE(
            waitUntil([&] { return text(f.status) != "Создаю аккаунт и отправляю письмо…"; }));
        registered = text(f.status);
        registeredColor = colorOf(f.status);
        // The button is found by its caption, so finding it under the new caption proves that the
        // caption changed.
        button1 = button(d, "Письмо готовится") ? "Письмо готовится" : "";
        inputsDisabled = !f.login->isEnabled() && !f.email->isEnabled() &&
                         !f.password->isEnabled() && !f.repeat->isEnabled();
        clock_.hold(false);
        ASSERT_TRUE(waitUntil([&] { return button(d, "Письмо отправлено") != nullptr; }));
        followed = text(f.status);
        followedColor = colorOf(f.status);
        EXPECT_FALSE(button(d, "Письмо отправлено")->isEnabled());
        d->reject();
      },
      [&] { openRegistrationDialog(ui()); }));

  EXPECT_EQ(registered, "Письмо готовится к отправке.");
  EXPECT_EQ(registeredColor, toQColor(successColor));
  EXPECT_EQ(button1, "Письмо готовится");
  EXPECT_TRUE(inputsDisabled);
  EXPECT_EQ(followed, "Письмо отправлено");
  EXPECT_EQ(followedColor, toQColor(successColor));
  EXPECT_EQ(ui().nameEdit->text().toStdString(), login);
  EXPECT_TRUE(ui().passEdit->text().isEmpty());
  auto sent = nlohmann::json::parse(service().lastRequest(kRegisterPath)->body);
  EXPECT_EQ(sent["name"], login);
  // Login and e-mail were typed with spaces around them and arrive trimmed.
  EXPECT_EQ(sent["email"], login + "@example.test");
  EXPECT_EQ(sent["password"], "long password");

  // Three calls at 1, 2 and 4 s; "sent" ends the polling.
  EXPECT_TRUE(waitForBackgroundTasks(std::chrono::seconds(30)));
  // Each wait comes before its call: 1 s then "queued", 2 s then "sending", 4 s then "sent". A
  // fourth entry would mean the polling went on after the final state.
  EXPECT_EQ(clock_.delays(), (std::vector<std::chrono::seconds>{1s, 2s, 4s}));
  EXPECT_EQ(requestsOf(kMailPath), 3u);
}

TEST_F(SignUp, IntermediateStatesReadAsOnTheWay) {
  service().setRegistrationScript({"Проверьте почту", true, {{"queued", "в очереди"}}});
  std::string status;
  QColor color;
  ASSERT_TRUE(actInModal(
      "registrationDialog",
      [&](QDialog* d) {
        signUpForm f = formOf(d);
        fill(f, accountWorld::get().uniqueName("slow"), "slow@example.test", "long password",
             "long password");
        QTest::mouseClick(button(d, "Зарегистрироваться"), Qt::LeftButton);
        // Every wait passes at once: the whole budget goes by undecided.
        ASSERT_TRUE(waitUntil([&] {
          return text(f.status) == "Статус письма пока неизвестен. Проверьте почту позже.";
        }));
        color = colorOf(f.status);
        // Running out of attempts is not a failure: the button keeps its caption and the text is
        // muted, neither green nor a warning.
        EXPECT_NE(button(d, "Письмо готовится"), nullptr);
        EXPECT_EQ(button(d, "Отправка не выполнена"), nullptr);
        d->reject();
      },
      [&] { openRegistrationDialog(ui()); }));
  EXPECT_EQ(color, toQColor(mutedTextColor));
  // One status call for each delay in the schedule, and then the client gives up.
  EXPECT_EQ(requestsOf(kMailPath), mailStatusPollDelays().size());
}

TEST_F(SignUp, ATakenLoginCanBeCorrected) {
  std::string status;
  QColor color;
  bool enabled = false;
  ASSERT_TRUE(actInModal(
      "registrationDialog",
      [&](QDialog* d) {
        signUpForm f = formOf(d);
        // account_ already exists at the service, so the refusal comes from there and not from the
        // form's own checks.
        fill(f, account_, "taken@example.test", "long password", "long password");
        QTest::mouseClick(button(d, "Зарегистрироваться"), Qt::LeftButton);
        // The press disables the button at once, so seeing it enabled again means the answer has
        // been handled.
        ASSERT_TRUE(waitUntil([&] { return button(d, "Зарегистрироваться")->isEnabled(); }));
        status = text(f.status);
        color = colorOf(f.status);
        enabled = f.login->isEnabled();
        d->reject();
      },
      [&] { openRegistrationDialog(ui()); }));
  EXPECT_EQ(status, "Не удалось зарегистрироваться: логин уже занят");
  EXPECT_EQ(color, toQColor(warningColor));
  EXPECT_TRUE(enabled);
  EXPECT_TRUE(ui().nameEdit->text().isEmpty());
  EXPECT_EQ(requestsOf(kMailPath), 0u);
}

TEST_F(SignUp, ClosedWhileRegisteringNothingArrives) {
  service().holdAnswers(kRegisterPath);
  ASSERT_TRUE(actInModal(
      "registrationDialog",
      [&](QDialog* d) {
        fill(formOf(d), accountWorld::get().uniqueName("gone"), "gone@example.test",
             "long password", "long password");
        QTest::mouseClick(button(d, "Зарегистрироваться"), Qt::LeftButton);
        // The request must have reached the service before the dialog closes; otherwise the test
        // might close it before anything was sent.
        ASSERT_TRUE(service().waitForRequests("POST", kRegisterPath, 1, 20s));
        QTest::mouseClick(button(d, "Закрыть"), Qt::LeftButton);
      },
      [&] { openRegistrationDialog(ui()); }));
  service().releaseAnswers(kRegisterPath);
  EXPECT_TRUE(waitForBackgroundTasks(std::chrono::seconds(30)));
  // Lets events already queued for the window run, so that a late result would show up in the
  // checks below.
  QTest::qWait(0);
  EXPECT_TRUE(ui().nameEdit->text().isEmpty());
  EXPECT_EQ(requestsOf(kMailPath), 0u);
  EXPECT_TRUE(clock_.delays().empty());
}

TEST_F(SignUp, ClosedWhilePollingStopsThePolling) {
  // The first wait must not end by itself, or a status call could go out before the dialog is
  // closed.
  clock_.hold(true);
  const std::string login = accountWorld::get().uniqueName("closing");
  ASSERT_TRUE(actInModal(
      "registrationDialog",
      [&](QDialog* d) {
        fill(formOf(d), login, "closing@example.test", "long password", "long password");
        QTest::mouseClick(button(d, "Зарегистрироваться"), Qt::LeftButton);
        ASSERT_TRUE(waitUntil([&] { return !clock_.delays().empty(); }));
        // The changed button shows that the window has handled the registration, including the
        // copy of the login checked at the end.
        ASSERT_TRUE(waitUntil([&] { return button(d, "Письмо готовится") != nullptr; }));
        d->reject();
      },
      [&] { openRegistrationDialog(ui()); }));
  // The held wait ends with the dialog, and no status call follows it.
  EXPECT_TRUE(waitForBackgroundTasks(std::chrono::seconds(30)));
  EXPECT_EQ(requestsOf(kMailPath), 0u);
  EXPECT_EQ(clock_.delays().size(), 1u);
  // The login was copied before the dialog closed, and stays.
  EXPECT_EQ(ui().nameEdit->text().toStdString(), login);
}

}  // namespace
}  // namespace tessaline::accounttest
