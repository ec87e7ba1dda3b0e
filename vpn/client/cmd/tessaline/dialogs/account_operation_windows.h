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

}  // namespace tessaline
