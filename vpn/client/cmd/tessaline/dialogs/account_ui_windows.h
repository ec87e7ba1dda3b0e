// The account dialog: the signed-in account as the service reports it, its
// traffic and every bound device, and the way to the account operations.
#pragma once

#include <memory>

#include "vpn/client/cmd/tessaline/account/account_api.h"
#include "vpn/client/cmd/tessaline/account/account_overview.h"
#include "vpn/client/cmd/tessaline/ui/client_ui_windows.h"

class QDialog;

namespace tessaline {

enum class accountAction { none, removeDevice, changePassword, promo, switchAccount };
struct accountChoice {
  accountAction action = accountAction::none;
  accountDevice device;  // the one to remove
};

// Built over the main window, not yet run: a button that leads on records
// its choice and closes the dialog.
QDialog* newAccountDialog(clientUI& ui, const accountOverview& overview,
                          std::shared_ptr<accountChoice> choice);
// Runs the dialog and then the operation chosen in it, with the same
// connection values.
void showAccountDialog(clientUI& ui, const accountConnection& connection,
                       const accountOverview& overview);

}  // namespace tessaline
