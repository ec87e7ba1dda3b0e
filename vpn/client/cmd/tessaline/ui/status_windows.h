// The main window's status, information cells and the enabling of its
// controls; used by every flow that changes what the window shows.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "vpn/client/cmd/tessaline/ui/client_ui_windows.h"
#include "vpn/client/cmd/tessaline/ui/theme_windows.h"

namespace tessaline {

void setStatus(clientUI& ui, const std::string& title, const std::string& detail, colorRef color);
void setStatusWithPowerFailure(clientUI& ui, const std::string& title, const std::string& detail,
                               colorRef color, bool failed);
// errorColor, power button failed.
void setVPNError(clientUI& ui, const std::string& title, const std::string& detail);
void setBusy(clientUI& ui, bool busy);
void updateControls(clientUI& ui);
// Ready, or the reason it is not (empty when there is nothing to say).
std::pair<bool, std::string> selectionReady(const clientUI& ui);
void applyAdditionalInfoVisibility(clientUI& ui);
void onSelectionChanged(clientUI& ui);
void refreshProviderIP(clientUI& ui);
void setAccountName(clientUI& ui, const std::string& name);
// The account answer names an account.
bool signedIn(const clientUI& ui);

std::string formatBytes(int64_t bytes);
std::string formatConnectionDuration(std::chrono::nanoseconds d);

}  // namespace tessaline
