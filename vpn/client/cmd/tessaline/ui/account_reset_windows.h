// Ending a signed-in period: the reset of the account state, the account
// switch, the forced logout and the offline state from a last session.
#pragma once

#include <string>

#include "base/error.h"
#include "vpn/client/cmd/tessaline/common/server_config.h"
#include "vpn/client/cmd/tessaline/ui/client_ui_windows.h"

namespace tessaline {

void resetAccountState(clientUI& ui, bool keepRememberedLogin);
void switchAccount(clientUI& ui);
void closeSecondaryForms(clientUI& ui);
void forceAccountLogout(clientUI& ui, const std::string& title, const std::string& text,
                        bool keepRememberedLogin);
// True when the error ended the session (revoked or expired).
bool handleAccountSessionTermination(clientUI& ui, const base::Error& err);
void loadCachedSession(clientUI& ui, const serverConfig& session);

}  // namespace tessaline
