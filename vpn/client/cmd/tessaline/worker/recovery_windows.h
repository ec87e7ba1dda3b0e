// The bounded network-recovery role.
#pragma once

#include <cstdint>
#include <string>

namespace tessaline {

void runTunnelRecovery(const std::string& runFolder, const std::string& statusPath,
                       int64_t lockTimeoutMs, int64_t cleanupTimeoutMs);

}  // namespace tessaline
