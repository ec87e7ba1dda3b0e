// The main window's status, information cells and the enabling of its
// controls; used by every flow that changes what the window shows.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "vpn/client/cmd/tessaline/ui/client_ui_windows.h"
#include "vpn/client/cmd/tessaline/ui/theme_windows.h"

class QLabel;
class QWidget;

namespace tessaline {

void setStatus(clientUI& ui, const std::string& title, const std::string& detail, colorRef color);
void setStatusWithPowerFailure(clientUI& ui, const std::string& title, const std::string& detail,
                               colorRef color, bool failed);
// errorColor, power button failed.
void setVPNError(clientUI& ui, const std::string& title, const std::string& detail);
// Failed when asked, else waiting while a connect is pending, on while a
// tunnel is active, off otherwise.
powerVisualState powerStateForStatus(const clientUI& ui, bool failed);
void setBusy(clientUI& ui, bool busy);
void updateControls(clientUI& ui);
// Ready, or the reason it is not (empty when there is nothing to say).
std::pair<bool, std::string> selectionReady(const clientUI& ui);
void applyAdditionalInfoVisibility(clientUI& ui);
void onSelectionChanged(clientUI& ui);
void refreshProviderIP(clientUI& ui);
// The lookup's answer on the UI thread: dropped once a tunnel is up.
void applyProviderIP(clientUI& ui, const std::string& address);
void setAccountName(clientUI& ui, const std::string& name);
// The account answer names an account.
bool signedIn(const clientUI& ui);

// One information cell: a caption over a value, which is a one-line label
// when valueLabel is given, else a wrapping label stored in valueTextLabel.
QWidget* infoCell(QWidget** cell, int width, const std::string& caption, QLabel** valueLabel,
                  QLabel** valueTextLabel, const std::string& initial);

std::string formatBytes(int64_t bytes);
std::string formatConnectionDuration(std::chrono::nanoseconds d);

}  // namespace tessaline
