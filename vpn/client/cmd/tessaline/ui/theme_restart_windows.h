// A stored theme change that switches between light and dark: the client
// restarts itself for the new palette, but never while a tunnel runs.
#pragma once

#include "vpn/client/cmd/tessaline/ui/client_ui_windows.h"

namespace tessaline {

// changed: the darkness of the stored theme changed. Without a tunnel the
// main window closes for good and the client's shutdown starts the new
// process; with one, the user is told the theme applies at the next start.
void restartAfterThemeChange(clientUI& ui, bool changed);

}  // namespace tessaline
