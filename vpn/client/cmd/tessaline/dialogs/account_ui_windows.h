// The account dialog: the signed-in account as the service reports it, its
// traffic and every bound device, and the way to the account operations.
#pragma once

#include "vpn/client/cmd/tessaline/account/account_api.h"
#include "vpn/client/cmd/tessaline/account/account_overview.h"
#include "vpn/client/cmd/tessaline/ui/client_ui_windows.h"

namespace tessaline {

// Runs the dialog and then the operation chosen in it, with the same
// connection values.
void showAccountDialog(clientUI& ui, const accountConnection& connection,
                       const accountOverview& overview);

}  // namespace tessaline
