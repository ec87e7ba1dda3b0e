// The start-up connect with the last session, after the service confirmed
// that the session is still valid.
#pragma once

#include <utility>

#include "base/error.h"
#include "vpn/client/cmd/tessaline/common/server_config.h"
#include "vpn/client/cmd/tessaline/ui/client_ui_windows.h"

namespace tessaline {

void beginValidatedAutoConnect(clientUI& ui, const serverConfig& session);
// (keep the remembered login, handled) for an error of the session check.
std::pair<bool, bool> validatedAutoConnectResetPolicy(const base::Error& err);
// The same pair; a handled error resets the account state first.
std::pair<bool, bool> resetValidatedAutoConnectSession(clientUI& ui, const base::Error& err);

}  // namespace tessaline
