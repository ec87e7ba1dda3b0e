// The sign-up form's refusals in their order, the status texts of the
// service's answers and the times the mail's status is asked for.
#include <gtest/gtest.h>

#include <chrono>
#include <numeric>

#include "vpn/client/cmd/tessaline/dialogs/registration_form.h"

namespace tessaline {
namespace {

using std::chrono::seconds;

TEST(RegistrationForm, RefusalsInOrder) {
  struct Case {
    const char* name;
    const char *login, *email, *password, *repeat;
    registrationField field;
    const char* text;
  };
  const Case cases[] = {
      {"everything wrong", "", "", "", "x", registrationField::login, "Введите логин."},
      {"login of spaces", "   ", "bob@example.test", "long password", "long password",
       registrationField::login, "Введите логин."},
      {"e-mail empty", "bob", "  ", "x", "y", registrationField::email,
       "Введите корректную электронную почту."},
      {"e-mail without @", "bob", "abc", "x", "y", registrationField::email,
       "Введите корректную электронную почту."},
      {"7 characters", "bob", "bob@example.test", "1234567", "1234567", registrationField::password,
       "Пароль должен содержать не менее 8 символов."},
      {"7 Cyrillic letters", "bob", "bob@example.test", "пароль1", "пароль1",
       registrationField::password, "Пароль должен содержать не менее 8 символов."},
      {"repeat differs", "bob", "bob@example.test", "long password", "long passworD",
       registrationField::repeat, "Пароли не совпадают."},
      {"repeat with a trailing space", "bob", "bob@example.test", "long password", "long password ",
       registrationField::repeat, "Пароли не совпадают."},
      {"8 Cyrillic letters", "bob", "bob@example.test", "абвгдежз", "абвгдежз",
       registrationField::none, ""},
      {"spaces count", "bob", "bob@example.test", " 123456 ", " 123456 ", registrationField::none,
       ""},
  };
  for (const Case& c : cases) {
    registrationProblem p =
        checkRegistrationForm(registrationFormFromInput(c.login, c.email, c.password, c.repeat));
    EXPECT_EQ(p.field, c.field) << c.name;
    EXPECT_EQ(p.text, c.text) << c.name;
  }
}

TEST(RegistrationForm, TrimsLoginAndEmailOnly) {
  registrationForm f = registrationFormFromInput(" bob ", "\tbob@example.test ", " pw ", " pw ");
  EXPECT_EQ(f.login, "bob");
  EXPECT_EQ(f.email, "bob@example.test");
  EXPECT_EQ(f.password, " pw ");
  EXPECT_EQ(f.repeat, " pw ");
}

TEST(RegistrationStatus, OutcomeAndMailAnswers) {
  struct Case {
    const char* name;
    registrationStatus got;
    registrationStatus want;
  };
  const Case cases[] = {
      {"refused",
       registrationOutcomeStatus(base::newError(" логин уже занят\n")),
       {"Не удалось зарегистрироваться: логин уже занят", statusTone::warning, "Зарегистрироваться",
        true}},
      {"blank message",
       registrationOutcomeStatus(registrationResult{"  ", "mail-1"}),
       {"Письмо готовится к отправке.", statusTone::success, "Письмо готовится", false}},
      {"no delivery to follow",
       registrationOutcomeStatus(registrationResult{"Проверьте почту", ""}),
       {"Проверьте почту", statusTone::success, "Письмо готовится", true}},
      {"sent",
       mailStatusView({"sent", "Письмо отправлено на b***@example.test"}),
       {"Письмо отправлено на b***@example.test", statusTone::success, "Письмо отправлено", true}},
      {"sent without a message",
       mailStatusView({"sent", ""}),
       {"", statusTone::success, "Письмо отправлено", true}},
      {"failed",
       mailStatusView({"failed", "ящик не существует"}),
       {"ящик не существует", statusTone::warning, "Отправка не выполнена", true}},
      {"expired",
       mailStatusView({" EXPIRED ", "ссылка устарела"}),
       {"ссылка устарела", statusTone::warning, "Отправка не выполнена", true}},
      {"still queued",
       mailStatusView({"queued", "письмо в очереди"}),
       {"письмо в очереди", statusTone::muted, "Письмо готовится", false}},
      {"unknown state, no message",
       mailStatusView({"retrying", ""}),
       {"Письмо готовится к отправке.", statusTone::muted, "Письмо готовится", false}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.got.text, c.want.text) << c.name;
    EXPECT_EQ(c.got.tone, c.want.tone) << c.name;
    EXPECT_EQ(c.got.button, c.want.button) << c.name;
    EXPECT_EQ(c.got.final, c.want.final) << c.name;
  }
}

TEST(MailStatusPolling, BacksOffAndEnds) {
  std::vector<seconds> delays = mailStatusPollDelays();
  ASSERT_GE(delays.size(), 8u);
  const std::vector<seconds> start{seconds(1),  seconds(2),  seconds(4),  seconds(8),
                                   seconds(15), seconds(15), seconds(15), seconds(15)};
  EXPECT_EQ(std::vector<seconds>(delays.begin(), delays.begin() + 8), start);
  seconds total = std::accumulate(delays.begin(), delays.end(), seconds(0));
  EXPECT_LE(total, kMailStatusPollBudget);
  EXPECT_GT(total + seconds(15), kMailStatusPollBudget);

  EXPECT_TRUE(mailStatusPollDelays(seconds(0)).empty());
  EXPECT_EQ(mailStatusPollDelays(seconds(3)), (std::vector<seconds>{seconds(1), seconds(2)}));
}

}  // namespace
}  // namespace tessaline
