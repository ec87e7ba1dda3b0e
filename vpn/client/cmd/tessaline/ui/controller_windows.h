// The connection controller: the power button's connect and cancel, the
// automatic choice of a server and the outcome of one attempt.
#pragma once

#include <memory>

#include "base/channel.h"
#include "base/error.h"
#include "vpn/client/cmd/tessaline/ui/client_ui_windows.h"

namespace tessaline {

// The power button's press: connect, cancel a pending connect or disconnect.
void togglePower(clientUI& ui);
void beginSelectedConnection(clientUI& ui);
bool cancelPendingConnection(clientUI& ui);
// Cancels a pending attempt and hands back its done channel (null when none).
std::shared_ptr<base::Channel<base::Error>> cancelPendingConnectionForAccountLogout(clientUI& ui);

}  // namespace tessaline
