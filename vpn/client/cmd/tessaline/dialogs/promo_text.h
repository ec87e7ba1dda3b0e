// The texts of the promo-code dialog: amounts, the service's quote and the
// line under the code field when a redemption fails.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "vpn/client/cmd/tessaline/account/account_api.h"

namespace tessaline {

// Two decimals and a point whatever the user's locale; roubles by default.
std::string promoMoney(int64_t minor, std::string_view currency);
// Plan, original price, the bonus with its discount, total and the
// service's remark, one per line (CR LF).
std::string promoQuoteText(const clientPromoQuote& quote);
// Empty without an error; the service's unknown-code answers in one wording.
std::string promoInlineError(const base::Error& err);

}  // namespace tessaline
