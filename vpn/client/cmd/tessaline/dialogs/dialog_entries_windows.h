// What the main windows open: each secondary dialog's entry, built in the
// dialog's own file.
#pragma once

#include "vpn/client/cmd/tessaline/ui/client_ui_windows.h"

namespace tessaline {

void openSettings(clientUI& ui);
void openSupportDialog(clientUI& ui);
void openSpeedTestDialog(clientUI& ui);
// The account action: the account dialog after its overview is fetched.
void beginOpenAccount(clientUI& ui);
void openRegistrationDialog(clientUI& ui);

}  // namespace tessaline
