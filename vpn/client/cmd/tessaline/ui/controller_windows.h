// The connection controller: the power button's connect and cancel, the
// automatic choice of a server and the outcome of one attempt.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "platform/win/windows_base.h"
#include "vpn/client/cmd/tessaline/ui/client_ui_windows.h"

namespace tessaline {

// The protocol list of the windows, in order; an item's index is its mode's.
inline constexpr std::array<std::string_view, 4> protocolModeLabels = {
    "Автоматически (рекомендуется)", "AmneziaWG 2.0", "VLESS + Reality Direct-TUN", "Hysteria2"};
int protocolModeIndex(std::string_view mode);
std::string protocolModeFromIndex(int index);

// An interface-only build never connects: the build's connect mode is
// "disabled" (any case, surrounding white space ignored).
bool connectionSwitchDisabled(std::string_view connectMode);

// What the controller starts and stops workers with; tests put fakes here.
struct connectionControllerOps {
  std::function<base::Result<std::shared_ptr<tunnel>>(
      std::string_view transport, const std::vector<serverConfig>& fallbackServers,
      std::string_view mode, bool automaticServerMode, win::HWND owner, const serverConfig& server,
      const base::ContextPtr& cancel)>
      startTunnel;
  std::function<base::Error(tunnel& t)> stopTunnel;
};
connectionControllerOps& connectionControllerOperations();

struct connectionResult {
  std::shared_ptr<tunnel> worker;
  serverConfig server;
  std::string transport;
};

// The power button's press: connect, cancel a pending connect or disconnect.
void togglePower(clientUI& ui);
void beginSelectedConnection(clientUI& ui);
void beginConnectAuto(clientUI& ui, const std::vector<serverConfig>& servers,
                      const std::string& mode);
void beginConnectOne(clientUI& ui, const std::vector<serverConfig>& fallbacks,
                     const std::string& mode, const std::string& title, bool serverFallback,
                     const serverConfig& server);
bool cancelPendingConnection(clientUI& ui);
// Cancels a pending attempt and hands back its done channel (null when none).
std::shared_ptr<base::Channel<base::Error>> cancelPendingConnectionForAccountLogout(clientUI& ui);
// At the client's exit: cancels a pending attempt and waits, at most limit,
// for its background half to report (it stops a worker that came up).
void cancelPendingConnectionAtExit(clientUI& ui, std::chrono::milliseconds limit);

std::string userFacingConnectionError(const base::Error& err);

}  // namespace tessaline
