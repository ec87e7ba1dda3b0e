/*
 * Captures the account's generation and token when an operation starts and compares them again
 * when its answer arrives.
 */
#include "vpn/client/cmd/tessaline/dialogs/account_operation_windows.h"

#include "base/strings.h"
#include "vpn/client/cmd/tessaline/ui/signin_windows.h"
#include "vpn/client/cmd/tessaline/ui/status_windows.h"

namespace tessaline {

accountOperationGuard captureAccountOperation(const clientUI& ui, const std::string& token) {
  return accountOperationGuard{ui.accountGeneration, std::string(base::trimSpace(token))};
}

// Only the stored token is trimmed here, so the caller must pass one already trimmed, as
// captureAccountOperation does. An empty token is never current, nor is any when the connection
// cannot be had.
bool accountOperationIsCurrent(const clientUI& ui, uint64_t generation, const std::string& token) {
  if (generation != ui.accountGeneration || token.empty()) return false;
  auto connection = clientAccountConnection(ui);
  return connection.ok() && base::trimSpace(connection->token) == token;
}

void releaseBusyOfStaleOperation(clientUI& ui, const accountOperationGuard& guard) {
  if (guard.generation == ui.accountGeneration && !ui.accountLogoutInProgress) setBusy(ui, false);
}

}  // namespace tessaline
