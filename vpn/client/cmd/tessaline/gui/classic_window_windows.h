// The classic main window: the header band with its actions and the column
// of cards (status, update, sign-in, connection, traffic).
#pragma once

#include "base/error.h"
#include "vpn/client/cmd/tessaline/ui/client_ui_windows.h"

namespace tessaline {

// Builds the window hidden, stores every widget in its field and adds the
// tray icon.
base::Error createClassicWindow(clientUI& ui);
// The account action of the header.
void openAccountPage(clientUI& ui);

}  // namespace tessaline
