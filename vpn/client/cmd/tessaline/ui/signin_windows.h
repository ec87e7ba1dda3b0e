// Sign-in: the trust decision for the service's certificate, the device
// identity, the login and the server list it brings.
#pragma once

#include <string>

#include "base/error.h"
#include "vpn/client/cmd/tessaline/account/account_api.h"
#include "vpn/client/cmd/tessaline/ui/client_ui_windows.h"

namespace tessaline {

void beginAuthentication(clientUI& ui, bool automatic);
// The pin for the endpoint; empty when the system's roots verify it. May ask
// the user on the UI thread and block the calling (background) thread.
base::Result<std::string> controlPlaneFingerprint(clientUI& ui, const std::string& gateway);
// Gateway, pin and account token of every account call of the signed-in user.
base::Result<accountConnection> clientAccountConnection(const clientUI& ui);

}  // namespace tessaline
