// The guard every account operation of the account dialogs shares: the
// account generation and the token an operation started with. Its answer
// counts only while both are still the account's; a sign-out, a switch, a
// new sign-in or a changed token makes it stale.
#pragma once

#include <cstdint>
#include <string>

#include "vpn/client/cmd/tessaline/ui/client_ui_windows.h"

namespace tessaline {

struct accountOperationGuard {
  uint64_t generation = 0;
  std::string token;  // trimmed
};

accountOperationGuard captureAccountOperation(const clientUI& ui, const std::string& token);
bool accountOperationIsCurrent(const clientUI& ui, uint64_t generation, const std::string& token);
inline bool accountOperationIsCurrent(const clientUI& ui, const accountOperationGuard& guard) {
  return accountOperationIsCurrent(ui, guard.generation, guard.token);
}

// A stale answer changes nothing of the account. The busy state it set stays
// with whoever moved the account on (a reset or logout owns it); within the
// same signed-in period nobody else would clear it, so it is cleared here.
void releaseBusyOfStaleOperation(clientUI& ui, const accountOperationGuard& guard);

}  // namespace tessaline
