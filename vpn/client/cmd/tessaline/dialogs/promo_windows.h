// The promo-code dialog: the code is redeemed at once and the service's
// quote shown; a redeemed code reopens the account dialog with fresh data.
#pragma once

#include "vpn/client/cmd/tessaline/account/account_api.h"
#include "vpn/client/cmd/tessaline/ui/client_ui_windows.h"

namespace tessaline {

void openPromoDialog(clientUI& ui, const accountConnection& connection);

}  // namespace tessaline
