// The bounded network-recovery role: repairs what a worker that did not
// confirm its clean-up left behind, holding the worker mutex meanwhile.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tessaline {

// The process's exit code: 0 whatever the outcome; the outcome is the last
// line of the status file.
int runTunnelRecovery(const std::string& runFolder, const std::string& statusPath,
                      int64_t lockTimeoutMs, int64_t cleanupTimeoutMs);

// The given folder made absolute and cleaned, when it is this user's run
// folder and the status file a recovery status file directly inside it.
base::Result<std::string> validateTunnelRecoveryPaths(std::string_view runFolder,
                                                      std::string_view statusPath);

// 1 to 300000 ms as a duration; anything else is refused naming the stage.
base::Result<std::chrono::milliseconds> internalTunnelRecoveryTimeout(int64_t ms,
                                                                      std::string_view stage);

}  // namespace tessaline
