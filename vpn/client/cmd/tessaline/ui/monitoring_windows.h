// Following a connected tunnel: the one-second monitor, the internet check
// and the mapping of worker status lines onto the window.
#pragma once

#include <memory>
#include <string>

#include "vpn/client/cmd/tessaline/common/server_config.h"
#include "vpn/client/cmd/tessaline/ui/client_ui_windows.h"

namespace tessaline {

void startMonitoring(clientUI& ui, std::shared_ptr<tunnel> t);
void stopMonitoring(clientUI& ui);
void applyWorkerStatus(clientUI& ui, const std::string& status);
void updateConnectedServerLabels(clientUI& ui, const std::string& serverName);
// The host of the server's first endpoint, without brackets; "—" for none.
std::string serverPublicAddress(const serverConfig& server);

}  // namespace tessaline
