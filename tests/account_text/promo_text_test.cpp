// The promo dialog's amounts, quote and inline errors, and the request id
// that a retry of the same code keeps.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <limits>
#include <locale>
#include <string>

#include "vpn/client/cmd/tessaline/dialogs/promo_request.h"
#include "vpn/client/cmd/tessaline/dialogs/promo_text.h"

namespace tessaline {
namespace {

// A locale whose decimal separator is a comma, as the Russian one has, made
// here because the machine may not have that locale installed.
struct commaDecimals : std::numpunct<char> {
  char do_decimal_point() const override { return ','; }
  char do_thousands_sep() const override { return ' '; }
  std::string do_grouping() const override { return "\3"; }
};

class RussianLocale : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = std::locale::global(std::locale(std::locale::classic(), new commaDecimals));
    std::setlocale(LC_ALL, "ru_RU.UTF-8");
  }
  void TearDown() override {
    std::locale::global(previous_);
    std::setlocale(LC_ALL, "C");
  }
  std::locale previous_;
};

clientPromoQuote welcomeQuote() {
  clientPromoQuote q;
  q.Code = "WELCOME10";
  q.PlanName = "Месяц";
  q.KindLabel = "Скидка";
  q.BonusLabel = "−10%";
  q.OriginalMinor = 30000;
  q.DiscountMinor = 3000;
  q.TotalMinor = 27000;
  q.Currency = "RUB";
  q.Message = "Скидка применится при оплате";
  return q;
}

TEST_F(RussianLocale, MoneyWithAPointAndItsCurrency) {
  struct Case {
    int64_t minor;
    const char* currency;
    const char* want;
  };
  const Case cases[] = {
      {19900, "RUB", "199.00 ₽"},
      {19900, "rub", "199.00 ₽"},
      {19900, " Rub ", "199.00 ₽"},
      {19900, "", "199.00 ₽"},
      {19900, "USD", "199.00 USD"},
      {19900, " eur ", "199.00 eur"},
      {5, "", "0.05 ₽"},
      {0, "", "0.00 ₽"},
      {-250, "", "-2.50 ₽"},
      {123456789, "", "1234567.89 ₽"},
      {std::numeric_limits<int64_t>::max(), "", "92233720368547758.07 ₽"},
      {std::numeric_limits<int64_t>::min(), "", "-92233720368547758.08 ₽"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(promoMoney(c.minor, c.currency), c.want) << c.minor << " " << c.currency;
  }
}

TEST_F(RussianLocale, QuoteLines) {
  EXPECT_EQ(promoQuoteText(welcomeQuote()),
            "Тариф: Месяц\r\n"
            "Исходная стоимость: 300.00 ₽\r\n"
            "Скидка: −10% (−30.00 ₽)\r\n"
            "Итог: 270.00 ₽\r\n"
            "Скидка применится при оплате");

  clientPromoQuote bonus = welcomeQuote();
  bonus.KindLabel = "Бонус";
  bonus.BonusLabel = "+7 дней";
  bonus.DiscountMinor = 0;
  bonus.TotalMinor = 30000;
  bonus.Currency = "usd";
  bonus.Message = "";
  EXPECT_EQ(promoQuoteText(bonus),
            "Тариф: Месяц\r\n"
            "Исходная стоимость: 300.00 usd\r\n"
            "Бонус: +7 дней\r\n"
            "Итог: 300.00 usd\r\n");
}

TEST(PromoQuote, ServiceTextsStayOnTheirLine) {
  clientPromoQuote q = welcomeQuote();
  q.PlanName = "Месяц\r\nИтог: 0.00 ₽";
  q.Message = std::string(20000, 'x');
  std::string text = promoQuoteText(q);
  EXPECT_TRUE(text.starts_with("Тариф: Месяц Итог: 0.00 ₽\r\nИсходная"))
      << text;
  EXPECT_LT(text.size(), 600u);
}

TEST(PromoInlineError, Wording) {
  struct Case {
    const char* name;
    base::Error err;
    const char* want;
  };
  const Case cases[] = {
      {"none", base::Error(), ""},
      {"service text", base::newError("промокод не найден"), "Промокод не найден."},
      {"any case, words around", base::newError(" Увы: ПРОМОКОД «X» НЕ НАЙДЕН в базе "),
       "Промокод не найден."},
      {"one word only", base::newError("промокод уже использован"), "промокод уже использован"},
      {"empty text", base::newError("   "), "Не удалось применить промокод."},
      {"trimmed", base::newError("  срок действия истёк\n"), "срок действия истёк"},
      {"one line", base::newError("первая\nвторая"), "первая вторая"},
  };
  for (const Case& c : cases) EXPECT_EQ(promoInlineError(c.err), c.want) << c.name;
}

TEST(PromoRequestID, KeptForTheSameCodeUntilSettled) {
  int drawn = 0;
  promoRequestIDSource draw = [&]() -> base::Result<std::string> {
    return "id-" + std::to_string(++drawn);
  };
  pendingPromoRequest keep;

  auto first = promoRequestIDFor(keep, 1, "WELCOME10", draw);
  ASSERT_TRUE(first.ok());
  settlePromoRequest(keep, *first, false);  // the answer was lost
  auto retry = promoRequestIDFor(keep, 1, "WELCOME10", draw);
  ASSERT_TRUE(retry.ok());
  EXPECT_EQ(*retry, *first);

  // Another code is another request.
  auto other = promoRequestIDFor(keep, 1, "SPRING", draw);
  ASSERT_TRUE(other.ok());
  EXPECT_NE(*other, *first);

  // Settled: the next press is a new request, also for the same code.
  settlePromoRequest(keep, *other, true);
  auto again = promoRequestIDFor(keep, 1, "SPRING", draw);
  ASSERT_TRUE(again.ok());
  EXPECT_NE(*again, *other);

  // A settlement of an older request leaves the current one alone.
  settlePromoRequest(keep, *first, true);
  EXPECT_EQ(*promoRequestIDFor(keep, 1, "SPRING", draw), *again);

  // Another signed-in period never reuses an id.
  auto signedInAgain = promoRequestIDFor(keep, 2, "SPRING", draw);
  ASSERT_TRUE(signedInAgain.ok());
  EXPECT_NE(*signedInAgain, *again);
  EXPECT_EQ(drawn, 4);
}

TEST(PromoRequestID, AFailedDrawKeepsNothing) {
  pendingPromoRequest keep{1, "WELCOME10", "old"};
  auto id = promoRequestIDFor(keep, 1, "OTHER", []() -> base::Result<std::string> {
    return base::newError("нет случайных чисел");
  });
  EXPECT_EQ(id.error().message(), "нет случайных чисел");
  EXPECT_EQ(keep.requestID, "old");
}

TEST(PromoRequestID, WhichAnswersSettle) {
  struct Case {
    const char* name;
    promoAnswerSeen seen;
    bool redeemed;
    bool settles;
  };
  const Case cases[] = {
      {"no answer", {}, false, false},
      {"quote", {true, 200, true}, true, true},
      {"garbled quote", {true, 200, true}, false, false},
      {"cut quote", {true, 200, false}, false, false},
      {"refusal", {true, 404, true}, false, true},
      {"conflict", {true, 409, true}, false, true},
      {"cut refusal", {true, 404, false}, false, false},
      {"server failure", {true, 500, true}, false, false},
      {"gateway timeout", {true, 504, true}, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(promoAnswerSettles(c.seen, c.redeemed), c.settles) << c.name;
  }
}

}  // namespace
}  // namespace tessaline
