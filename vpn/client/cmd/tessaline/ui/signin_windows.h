// Sign-in: the trust decision for the service's certificate, the device
// identity, the login and the server list it brings.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "vpn/client/cmd/tessaline/account/account_api.h"
#include "vpn/client/cmd/tessaline/ui/client_ui_windows.h"
#include "vpn/client/cmd/tessaline/ui/theme_windows.h"

namespace tessaline {

struct authenticationResult {
  loginResponse response;  // its servers stamped with the account
  std::vector<serverConfig> servers;
  std::vector<std::string> labels;
  int reachable = 0;
  // The routing settings to adopt, when the preset synchronisation changed them.
  std::optional<clientSettings> settings;
  // The certificate pin the sign-in trusted (empty for a public chain).
  std::string fingerprint;
};

// What the background step needs of the UI thread, each handed over with the
// synchronise call.
struct authenticationUI {
  std::function<void(const std::string& title, const std::string& detail, colorRef color)>
      postStatus;
  // The user's answer to the certificate question; false when it cannot be had.
  std::function<bool(const std::string& fingerprint)> confirmFingerprint;
};

// Starts a sign-in from the window's fields.
void beginAuthentication(clientUI& ui, bool refresh);
// The background step; blocking.
base::Result<authenticationResult> authenticate(const authenticationUI& window,
                                                const std::string& gateway, const std::string& name,
                                                const std::string& password,
                                                const clientSettings& settings);
// The pin for the endpoint; empty when the system's roots verify it.
base::Result<std::string> controlPlaneFingerprint(
    const std::string& gateway, const std::function<bool(const std::string&)>& confirm);
// The same, asking the user of the main window (from a background thread).
base::Result<std::string> controlPlaneFingerprint(clientUI& ui, const std::string& gateway);
// Asks on the UI thread and waits for the answer; the end of the window loop
// answers no.
bool confirmFingerprint(clientUI& ui, const base::ContextPtr& loop, const std::string& fingerprint);
// Title, text and colour of a failed sign-in.
std::tuple<std::string, std::string, colorRef> authenticationErrorPresentation(
    const base::Error& err);
// The server record stamped with the account data of a sign-in.
void rememberAccount(serverConfig& server, const loginResponse& answer,
                     const std::string& privateKey, const std::string& gateway,
                     const std::string& fingerprint);
// The server hint and status of an account without VPN access.
std::string accessMessage(const loginResponse& answer);

// Gateway, pin and account token of every account call of the signed-in user.
base::Result<accountConnection> clientAccountConnection(const clientUI& ui);

}  // namespace tessaline
