// The update installer role.
#pragma once

#include <cstdint>
#include <string>

namespace tessaline {

// Replaces the installed executable with this one after the client at
// waitPid has ended. Returns the process's exit code when done (1 while the
// role is not built); never ends the process itself.
int runUpdateInstaller(const std::string& installedExecutable, uint64_t waitPid,
                       const std::string& expectedSHA256);

}  // namespace tessaline
