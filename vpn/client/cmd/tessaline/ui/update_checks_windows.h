// The client's update checks: at start, every 15 minutes and on demand.
#pragma once

#include <string>

#include "vpn/client/cmd/tessaline/account/login.h"
#include "vpn/client/cmd/tessaline/ui/client_ui_windows.h"

namespace tessaline {

void startUpdateChecks(clientUI& ui);
void stopUpdateChecks(clientUI& ui);
void checkForUpdateAsync(clientUI& ui, const std::string& gateway);
void showVersionNotice(clientUI& ui, const loginResponse& answer);

}  // namespace tessaline
