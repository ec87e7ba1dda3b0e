// The update installer role.
#pragma once

#include <cstdint>
#include <string>

namespace tessaline {

// Replaces the installed executable with this one after the client at
// waitPid has ended. Returns when done; never ends the process itself.
void runUpdateInstaller(const std::string& installedExecutable, uint64_t waitPid,
                        const std::string& expectedSHA256);

}  // namespace tessaline
