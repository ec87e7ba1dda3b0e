#include "vpn/client/cmd/tessaline/worker/recovery_windows.h"

#include <iostream>

#include "vpn/client/cmd/tessaline/diag/diagnostic_windows.h"

namespace tessaline {

int runTunnelRecovery(const std::string& runFolder, const std::string& statusPath,
                      int64_t lockTimeoutMs, int64_t cleanupTimeoutMs) {
  // Recovery arrives with the worker; until then there is nothing to repair.
  diagnosticLogf("tunnel recovery is not available in this build; run_folder=%q", runFolder);
  std::cerr << "tunnel recovery is not available in this build\n";
  return 1;
}

}  // namespace tessaline
