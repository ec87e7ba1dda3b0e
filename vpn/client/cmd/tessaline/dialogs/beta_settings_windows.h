// The beta channel's settings dialog: the same stored choices and rules as
// the classic one, in two columns, with the routing presets of both modes
// chosen in check lists of the dialog itself. Modal over the main window, UI
// thread only.
#pragma once

#include "vpn/client/cmd/tessaline/ui/client_ui_windows.h"

namespace tessaline {

// Runs the dialog until it closes; after a save that changed the darkness of
// the theme, the client restarts (or says it will use it next time).
void openBetaSettings(clientUI& ui);

}  // namespace tessaline
