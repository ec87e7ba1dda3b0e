// Removing a device from the account, after the user confirmed it. Removing
// the device the client runs on ends the session on this computer.
#pragma once

#include "vpn/client/cmd/tessaline/account/account_api.h"
#include "vpn/client/cmd/tessaline/account/account_overview.h"
#include "vpn/client/cmd/tessaline/ui/client_ui_windows.h"

namespace tessaline {

void confirmDetachAccountDevice(clientUI& ui, const accountConnection& connection,
                                const accountDevice& device);

}  // namespace tessaline
