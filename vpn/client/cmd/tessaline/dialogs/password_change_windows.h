// Changing the account password. The service answers with a new account
// token, which replaces the old one everywhere the client keeps it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "vpn/client/cmd/tessaline/account/account_api.h"
#include "vpn/client/cmd/tessaline/ui/client_ui_windows.h"

class QDialog;

namespace tessaline {

// The three texts exactly as typed.
struct passwordChangeInput {
  std::string current, next, repeated;
};

// Built over the main window, not yet run: a save that the client accepts
// fills input and closes the dialog.
QDialog* newPasswordDialog(clientUI& ui, std::shared_ptr<passwordChangeInput> input);
void openChangePasswordDialog(clientUI& ui, const accountConnection& connection);
void beginChangeAccountPassword(clientUI& ui, const accountConnection& connection,
                                const std::string& currentPassword, const std::string& newPassword,
                                const std::string& repeatedPassword);
// Whether the change was applied: only while the guard is current and with
// a token that is not blank.
bool applyChangedAccountPassword(clientUI& ui, uint64_t generation, const std::string& guardToken,
                                 const std::string& newToken, const std::string& newPassword);

}  // namespace tessaline
