// The client's update checks (at start, every 15 minutes and on demand), the
// update card, and the installation: re-check, confirmation, the safe
// teardown of the tunnel and of earlier workers, and the installer's start.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/channel.h"
#include "base/error.h"
#include "platform/win/windows_base.h"
#include "vpn/client/cmd/tessaline/account/login.h"
#include "vpn/client/cmd/tessaline/ui/client_ui_windows.h"
#include "vpn/client/cmd/tessaline/update/update_manifest.h"

namespace tessaline {

void startUpdateChecks(clientUI& ui);
void stopUpdateChecks(clientUI& ui);
void checkForUpdateAsync(clientUI& ui, const std::string& gateway);
void showVersionNotice(clientUI& ui, const loginResponse& answer);

// No update work runs and a verified download is ready.
bool updateActionAvailable(const clientUI& ui);
// The update action's command.
void launchUpdate(clientUI& ui);
void launchVerifiedUpdate(clientUI& ui, const std::string& path, const updateManifest& manifest);
std::shared_ptr<base::Channel<base::Error>> cancelPendingConnectionForUpdate(clientUI& ui);

struct updateTeardownResult {
  base::Error Err;
  bool ActiveStopped = false;
};

updateTeardownResult coordinateUpdateTeardownDetailedRetryOwned(
    const std::shared_ptr<base::Channel<base::Error>>& done, const std::shared_ptr<tunnel>& t,
    bool retry, const std::string& runFolder, std::chrono::nanoseconds waitLimit,
    std::chrono::nanoseconds stopLimit, win::HWND owner);
base::Error waitForPendingConnectionCancellation(
    const std::shared_ptr<base::Channel<base::Error>>& done, std::chrono::nanoseconds limit);

}  // namespace tessaline
