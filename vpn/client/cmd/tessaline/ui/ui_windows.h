// The interactive client's run.
#pragma once

#include <memory>

#include "vpn/client/cmd/tessaline/ui/gui_instance_windows.h"

namespace tessaline {

// Takes the console's close events (Ctrl-C, the session ending the process)
// from the first moment of the interactive role, so that one arriving before
// the window loop runs still closes the client through its normal way out.
void holdCloseSignals();

// Runs the interactive client on the calling thread until its main window
// closes. Does not close the instance; the entry does.
void runGUI(std::shared_ptr<guiInstance> instance);

}  // namespace tessaline
