#include "vpn/client/cmd/tessaline/update/updater_windows.h"

#include <iostream>

#include "vpn/client/cmd/tessaline/diag/diagnostic_windows.h"

namespace tessaline {

int runUpdateInstaller(const std::string& installedExecutable, uint64_t waitPid,
                       const std::string& expectedSHA256) {
  // The installer arrives with self-update; until then nothing is replaced.
  diagnosticLogf("update installer is not available in this build; target=%q wait_pid=%d",
                 installedExecutable, waitPid);
  std::cerr << "update installer is not available in this build\n";
  return 1;
}

}  // namespace tessaline
