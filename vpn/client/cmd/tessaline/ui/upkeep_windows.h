// The account's upkeep while signed in: the minute refresh and the long-poll
// session watch.
#pragma once

#include "vpn/client/cmd/tessaline/ui/client_ui_windows.h"

namespace tessaline {

void startAutoRefresh(clientUI& ui);
void stopAutoRefresh(clientUI& ui);
// Its generation moves on and no lease stays active.
void resetAccountWatch(accountSessionWatchCoordinator& watch);

}  // namespace tessaline
