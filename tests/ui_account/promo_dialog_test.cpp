// Promo codes from the account dialog: a redeemed code with its quote, the
// refusals shown under the field, and a retry after a lost answer that the
// service must recognise as the same request.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>

#include <QApplication>
#include <QLineEdit>
#include <QLocale>

#include "tests/ui_account/account_world.h"
#include "vpn/client/cmd/tessaline/dialogs/dialog_entries_windows.h"
#include "vpn/client/cmd/tessaline/ui/theme_windows.h"

namespace tessaline::accounttest {
namespace {

// Drives the promo dialog with typed keys and clicks, then compares what the user sees with what
// the test service received. Handlers for the modal dialogs are armed before the click that brings
// them up, and a successful code is recognised by the account dialog opening again. The request_id
// in each redeem body carries the retry rule: it stays the same while the outcome of a code is
// unknown, and changes with another code or after success.
constexpr const char* kRedeemPath = "/api/v1/client/promo/redeem";
constexpr const char* kPromoAccountPath = "/api/v1/client/account";

// Signs in under a Russian locale, so a price formatted through the locale would show 300,00 and
// fail against the quote's 300.00.
class PromoDialog : public signedInTest {
 protected:
  void SetUp() override {
    signedInTest::SetUp();
    // The user's locale writes decimals with a comma.
    previousLang_ = getenv("LANG") ? getenv("LANG") : "";
    ::setenv("LANG", "ru_RU.UTF-8", 1);
    // An empty name makes setlocale read the environment, so this must follow the change of LANG.
    // Qt keeps its own default locale, which is set separately below.
    std::setlocale(LC_ALL, "");
    QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia));
    answerBoxWith("Промокод применён", true);
    ASSERT_TRUE(signIn());
  }
  void TearDown() override {
    QLocale::setDefault(QLocale::c());
    ::setenv("LANG", previousLang_.c_str(), 1);
    std::setlocale(LC_ALL, "C");
    signedInTest::TearDown();
  }

  // Opens the account dialog and from it the promo dialog, where act runs.
  bool inPromoDialog(std::function<void(QDialog*)> act) {
    // The handler for the account dialog has to be armed before the opener on the next line runs,
    // because its click is what leads to the promo dialog.
    whenModal("accountDialog",
              [](QDialog* d) { QTest::mouseClick(button(d, "Промокод"), Qt::LeftButton); });
    return actInModal("promoDialog", std::move(act), [&] { beginOpenAccount(ui()); });
  }

  static void enter(QDialog* d, const std::string& code) {
    auto* field = d->findChild<QLineEdit*>();
    // Tests enter several codes in one dialog; without the clear, the second would be appended to
    // the first.
    field->clear();
    typeKeys(field, code);
    QTest::mouseClick(button(d, "Применить"), Qt::LeftButton);
  }

  // The status line under the field, once it shows something else than before.
  static QLabel* statusAfter(QDialog* d, const std::string& before) {
    // Stays null if no label changes in time. The first text that differs may be the progress
    // message, so callers expecting an answer wait once more on the label they get.
    QLabel* found = nullptr;
    waitUntil([&] {
      for (QLabel* l : d->findChildren<QLabel*>()) {
        // The label is recognised by its minimum height of 52, so a layout change in the dialog
        // has to be followed here.
        if (l->minimumHeight() == 52 && l->text().toStdString() != before) found = l;
      }
      return found != nullptr;
    });
    return found;
  }

  size_t requestsOf(const std::string& path) { return requestsHere(path).size(); }

  std::string previousLang_;
};

// The amounts agree with each other: 10% of 300.00 is 30.00, which leaves 270.00. The decimal
// point stays although the locale uses a comma.
const char* kWelcomeQuote =
    "Тариф: Месяц\r\n"
    "Исходная стоимость: 300.00 ₽\r\n"
    "Скидка: −10% (−30.00 ₽)\r\n"
    "Итог: 270.00 ₽\r\n"
    "Скидка применится при оплате";

TEST_F(PromoDialog, ARedeemedCodeShowsItsQuoteAndReopensTheAccount) {
  const size_t overviews = requestsOf(kPromoAccountPath);
  const int charges = service().promoCharges();
  bool reopened = false;
  ASSERT_TRUE(inPromoDialog([&](QDialog* d) {
    EXPECT_EQ(d->windowTitle().toStdString(), "Промокод");
    EXPECT_TRUE(hasLabel(d, "Введите промокод и нажмите «Применить»."));
    EXPECT_EQ(d->findChild<QLineEdit*>()->maxLength(), 32);
    // The account dialog comes back with fresh data once the code is applied.
    whenModal("accountDialog", [&](QDialog* account) {
      reopened = true;
      account->reject();
    });
    // The spaces around the code are deliberate: the request checked below must carry it trimmed.
    enter(d, " WELCOME10 ");
  }));
  ASSERT_TRUE(waitUntil([&] { return reopened; }));
  // One request for the dialog opened by the test, one for the dialog that returns after the code
  // is applied.
  EXPECT_EQ(requestsOf(kPromoAccountPath), overviews + 2);

  auto applied = boxesTitled("Промокод применён");
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(applied[0].flags, 64u);
  EXPECT_EQ(applied[0].text, std::string("Промокод успешно применён.\r\n\r\n") + kWelcomeQuote);
  auto sent = nlohmann::json::parse(service().lastRequest(kRedeemPath)->body);
  EXPECT_EQ(sent["code"], "WELCOME10");
  EXPECT_EQ(sent["request_id"].get<std::string>().size(), 24u);
  EXPECT_EQ(service().promoCharges(), charges + 1);
}

TEST_F(PromoDialog, RefusalsStayUnderTheField) {
  const size_t before = requestsOf(kRedeemPath);
  std::string blank, unknown;
  QColor blankColor, unknownColor;
  bool enabledAfter = false;
  ASSERT_TRUE(inPromoDialog([&](QDialog* d) {
    enter(d, "   ");
    // The refusal "Введите промокод." differs from the opening hint, so this wait ends on it.
    QLabel* line = statusAfter(d, "Введите промокод и нажмите «Применить».");
    blank = text(line);
    blankColor = colorOf(line);
    enter(d, "NOPE-42");
    // The same label is reused for the second code, so the exact text is awaited to get past the
    // blank refusal and any progress message.
    ASSERT_TRUE(waitUntil([&] { return text(line) == "Промокод не найден."; })) << text(line);
    unknown = text(line);
    unknownColor = colorOf(line);
    // A refusal must leave both the field and the button usable, or the user could not correct the
    // code.
    enabledAfter = button(d, "Применить")->isEnabled() && d->findChild<QLineEdit*>()->isEnabled();
    QTest::mouseClick(button(d, "Закрыть"), Qt::LeftButton);
  }));
  EXPECT_EQ(blank, "Введите промокод.");
  EXPECT_EQ(blankColor, toQColor(errorColor));
  EXPECT_EQ(unknown, "Промокод не найден.");
  EXPECT_EQ(unknownColor, toQColor(errorColor));
  EXPECT_TRUE(enabledAfter);
  // The blank press sent nothing; the unknown code one request.
  EXPECT_EQ(requestsOf(kRedeemPath), before + 1);
  EXPECT_TRUE(boxesTitled("Промокод применён").empty());
}

TEST_F(PromoDialog, ARetryAfterALostAnswerIsTheSameRequest) {
  // The service applies the first code but its answer is lost, so the client cannot know that the
  // charge was made.
  service().losePromoAnswers(1);
  const int charges = service().promoCharges();
  std::string lost;
  bool reopened = false;
  ASSERT_TRUE(inPromoDialog([&](QDialog* d) {
    enter(d, "WELCOME10");
    QLabel* line = statusAfter(d, "Введите промокод и нажмите «Применить».");
    // Skips the progress text; what follows it is the failure the user reads.
    ASSERT_TRUE(waitUntil([&] { return text(line) != "Проверяем и применяем промокод…"; }));
    lost = text(line);
    whenModal("accountDialog", [&](QDialog* account) {
      reopened = true;
      account->reject();
    });
    enter(d, "WELCOME10");
  }));
  ASSERT_TRUE(waitUntil([&] { return reopened; }));
  EXPECT_EQ(lost, "Bad Gateway");
  std::vector<std::string> ids;
  for (const auto& r : requestsHere(kRedeemPath)) {
    ids.push_back(nlohmann::json::parse(r.body)["request_id"]);
  }
  ASSERT_EQ(ids.size(), 2u);
  // Equal ids let the service see the second press as a repeat, which is why the charge count
  // below grows by one and not two.
  EXPECT_EQ(ids[0], ids[1]);
  // Applied once, though asked twice.
  EXPECT_EQ(service().promoCharges(), charges + 1);
  ASSERT_EQ(boxesTitled("Промокод применён").size(), 1u);

  // Settled: the same code again is a new request.
  reopened = false;
  ASSERT_TRUE(inPromoDialog([&](QDialog* d) {
    whenModal("accountDialog", [&](QDialog* account) {
      reopened = true;
      account->reject();
    });
    enter(d, "WELCOME10");
  }));
  ASSERT_TRUE(waitUntil([&] { return reopened; }));
  auto last = nlohmann::json::parse(service().lastRequest(kRedeemPath)->body);
  EXPECT_NE(last["request_id"], ids[0]);
}

TEST_F(PromoDialog, ADifferentCodeIsADifferentRequest) {
  service().losePromoAnswers(1);
  bool reopened = false;
  ASSERT_TRUE(inPromoDialog([&](QDialog* d) {
    enter(d, "WELCOME10");
    QLabel* line = statusAfter(d, "Введите промокод и нажмите «Применить».");
    // The failure must have arrived before the next code is entered, so that an unsettled request
    // exists when the code changes.
    ASSERT_TRUE(waitUntil([&] { return text(line) == "Bad Gateway"; }));
    whenModal("accountDialog", [&](QDialog* account) {
      reopened = true;
      account->reject();
    });
    enter(d, "BONUS7");
  }));
  ASSERT_TRUE(waitUntil([&] { return reopened; }));
  std::vector<std::string> ids;
  for (const auto& r : requestsHere(kRedeemPath)) {
    ids.push_back(nlohmann::json::parse(r.body)["request_id"]);
  }
  ASSERT_EQ(ids.size(), 2u);
  // Reusing the id here would make BONUS7 look like a repeat of WELCOME10, whose outcome is still
  // open.
  EXPECT_NE(ids[0], ids[1]);
}

}  // namespace
}  // namespace tessaline::accounttest
