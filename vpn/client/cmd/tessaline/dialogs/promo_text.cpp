/*
 * Turns amounts, quotes and errors of a promo redemption into display text. Texts supplied by the
 * service pass through serviceTextLine before they are shown, and amounts are formatted from
 * integer minor units.
 */
#include "vpn/client/cmd/tessaline/dialogs/promo_text.h"

#include "base/format.h"
#include "base/strings.h"
#include "vpn/client/cmd/tessaline/common/unicode_lower.h"
#include "vpn/client/cmd/tessaline/dialogs/service_text.h"

namespace tessaline {
namespace {

constexpr size_t kCurrencyLimit = 16;
constexpr size_t kLabelLimit = 80;
constexpr std::string_view kMinus = "−";  // U+2212

}  // namespace

// The magnitude is taken in unsigned arithmetic, which is defined even for the smallest int64_t.
// The sign is written separately: -5 gives "-0.05", where dividing the signed value would lose the
// minus.
std::string promoMoney(int64_t minor, std::string_view currency) {
  // Whole integers: a double would lose kopecks of amounts past 2^53.
  uint64_t magnitude = minor < 0 ? 0 - static_cast<uint64_t>(minor) : static_cast<uint64_t>(minor);
  std::string amount =
      base::sprintf("%s%d.%02d", minor < 0 ? "-" : "", magnitude / 100, magnitude % 100);
  std::string code = serviceTextLine(currency, kCurrencyLimit);
  if (code.empty() || base::equalFoldASCII(code, "RUB")) return amount + " ₽";
  return amount + " " + code;
}

std::string promoQuoteText(const clientPromoQuote& q) {
  std::string bonus =
      serviceTextLine(q.KindLabel, kLabelLimit) + ": " + serviceTextLine(q.BonusLabel, kLabelLimit);
  // A zero discount adds no bracket after the bonus label.
  if (q.DiscountMinor > 0) {
    bonus += " (" + std::string(kMinus) + promoMoney(q.DiscountMinor, q.Currency) + ")";
  }
  return "Тариф: " + serviceTextLine(q.PlanName, kLabelLimit) + "\r\n" +
         "Исходная стоимость: " + promoMoney(q.OriginalMinor, q.Currency) + "\r\n" + bonus +
         "\r\n" + "Итог: " + promoMoney(q.TotalMinor, q.Currency) + "\r\n" +
         serviceTextLine(q.Message);
}

std::string promoInlineError(const base::Error& err) {
  if (!err) return "";
  std::string text(base::trimSpace(err.message()));
  std::string lower = lowerUnicode(text);
  // Both fragments must occur, in either order and any letter case, for the fixed wording to
  // replace the service's own.
  if (lower.find("промокод") != std::string::npos && lower.find("не найден") != std::string::npos) {
    return "Промокод не найден.";
  }
  std::string line = serviceTextLine(text);
  return line.empty() ? "Не удалось применить промокод." : line;
}

}  // namespace tessaline
