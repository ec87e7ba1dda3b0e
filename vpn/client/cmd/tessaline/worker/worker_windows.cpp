#include "vpn/client/cmd/tessaline/worker/worker_windows.h"

#include <iostream>

#include "vpn/client/cmd/tessaline/diag/diagnostic_windows.h"

namespace tessaline {

int runWorker(const std::string& pipeName, const std::string& statusPath,
              const std::string& runMarkerPath, const std::string& statsPath, uint64_t parentPid) {
  // The worker's main loop arrives with the tunnel; until then it changes nothing.
  diagnosticLogf("tunnel worker is not available in this build; pipe=%q parent_pid=%d", pipeName,
                 parentPid);
  std::cerr << "tunnel worker is not available in this build\n";
  return 1;
}

}  // namespace tessaline
