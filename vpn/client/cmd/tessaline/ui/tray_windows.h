// The tray icon, its menu and balloons, and the window's close into the tray.
#pragma once

#include "base/error.h"
#include "vpn/client/cmd/tessaline/ui/client_ui_windows.h"

namespace tessaline {

base::Error createTray(clientUI& ui);
void hideToTray(clientUI& ui);
void restoreFromTray(clientUI& ui);
void disposeTray(clientUI& ui);
// An information balloon from the icon; nothing without one.
void showTrayBalloon(clientUI& ui, const std::string& title, const std::string& text);

}  // namespace tessaline
