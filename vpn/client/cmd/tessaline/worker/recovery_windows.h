// The bounded network-recovery role.
#pragma once

#include <cstdint>
#include <string>

namespace tessaline {

// The process's exit code: 1 while the role is not built.
int runTunnelRecovery(const std::string& runFolder, const std::string& statusPath,
                      int64_t lockTimeoutMs, int64_t cleanupTimeoutMs);

}  // namespace tessaline
