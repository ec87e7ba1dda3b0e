// Ending a signed-in period: the reset of the account state, the account
// switch, the forced logout when the service ends the session, and the
// offline signed-in state from a last session.
#pragma once

#include <memory>
#include <string>

#include "base/channel.h"
#include "base/error.h"
#include "vpn/client/cmd/tessaline/common/server_config.h"
#include "vpn/client/cmd/tessaline/ui/client_ui_windows.h"

namespace tessaline {

// Every counter that guards a background result moves on; the tunnel is
// neither stopped nor detached and no status is set.
void resetAccountState(clientUI& ui, bool keepRememberedLogin);
void switchAccount(clientUI& ui);
// The forms over the main window, innermost first, system dialogs included;
// at most 16, so that one that refuses cannot hold the logout.
void closeSecondaryForms(clientUI& ui);
// Once per signed-in period: the window shows the sign-in at once, and the
// tunnel or a pending connect is cleaned up in the background.
void forceAccountLogout(clientUI& ui, const std::string& title, const std::string& text,
                        bool keepRememberedLogin);
void forceRevokedDeviceLogout(clientUI& ui);
void forceExpiredAccountLogout(clientUI& ui);
// True when the error ended the session (revoked or expired).
bool handleAccountSessionTermination(clientUI& ui, const base::Error& err);
// The logout's clean-up, on a background thread: the pending attempt's own
// result (done may be null), then the detached tunnel's stop (may be null).
base::Error coordinateAccountLogoutTeardown(const std::shared_ptr<base::Channel<base::Error>>& done,
                                            const std::shared_ptr<tunnel>& detached);
// The account state of a last-session record, without credentials, status
// or upkeep: the caller adds those.
void loadCachedSession(clientUI& ui, const serverConfig& session);

}  // namespace tessaline
