// The beta channel's main window: a dark sidebar with the brand, the
// navigation items and a theme chooser, beside a column with the status,
// update, sign-in and connection cards, the last holding the information
// cells, the traffic counters and the user's support tickets.
#pragma once

#include <string>

#include "base/error.h"
#include "vpn/client/cmd/tessaline/ui/client_ui_windows.h"

namespace tessaline {

// Builds the window hidden and themed, stores every widget in its field and
// adds the tray icon.
base::Error createBetaWindow(clientUI& ui);

// A theme chosen in the sidebar: stored at once, with a restart when the
// darkness changed.
void applyBetaThemeChoice(clientUI& ui, const std::string& mode);

}  // namespace tessaline
