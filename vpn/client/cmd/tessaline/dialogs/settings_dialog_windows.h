// The classic settings dialog: the user's stored choices edited on a
// working copy and stored only through the guarded save. Modal over the
// main window, UI thread only.
#pragma once

#include "vpn/client/cmd/tessaline/ui/client_ui_windows.h"

namespace tessaline {

// Runs the dialog until it closes; after a save that changed the darkness of
// the theme, the client restarts (or says it will use it next time).
void openClassicSettings(clientUI& ui);

}  // namespace tessaline
