// The promo-code dialog: the code is redeemed at once and the service's
// quote shown; a redeemed code reopens the account dialog with fresh data.
#pragma once

#include <memory>

#include "base/error.h"
#include "vpn/client/cmd/tessaline/account/account_api.h"
#include "vpn/client/cmd/tessaline/ui/client_ui_windows.h"

class QDialog;

namespace tessaline {

// How the dialog ended, for what follows its modal loop.
struct promoOutcome {
  bool redeemed = false;
  base::Error sessionEnded;
};

// Built over the main window, not yet run.
QDialog* newPromoDialog(clientUI& ui, const accountConnection& connection,
                        std::shared_ptr<promoOutcome> outcome);
void openPromoDialog(clientUI& ui, const accountConnection& connection);

}  // namespace tessaline
