// The interactive client's run: its state, its main window and the window
// loop, from the loading of the local state to the stop of the tunnel.
#pragma once

#include <memory>
#include <string_view>

#include "base/error.h"
#include "vpn/client/cmd/tessaline/ui/client_ui_windows.h"
#include "vpn/client/cmd/tessaline/ui/gui_instance_windows.h"

namespace tessaline {

// Takes the console's close events (Ctrl-C, the session ending the process)
// from the first moment of the interactive role, so that one arriving before
// the window loop runs still closes the client through its normal way out.
void holdCloseSignals();

// Runs the interactive client on the calling thread until it leaves. Does
// not close the instance unless it starts the client again; the entry does.
void runGUI(std::shared_ptr<guiInstance> instance);

// The main window of the build's release channel: the beta window for the
// update platform "windows-beta", else the classic one.
base::Error createWindow(clientUI& ui);
base::Error createWindowForPlatform(clientUI& ui, std::string_view platform);
// Releases the tray icon and every picture; safe on a partly built window
// and more than once.
void disposeImages(clientUI& ui);

}  // namespace tessaline
