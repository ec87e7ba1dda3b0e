// The user's disconnect of the active tunnel, with the repairing retry after
// one the worker did not confirm.
#pragma once

#include "vpn/client/cmd/tessaline/ui/client_ui_windows.h"

namespace tessaline {

void beginDisconnect(clientUI& ui);

}  // namespace tessaline
