// The elevated tunnel worker role.
#pragma once

#include <cstdint>
#include <string>

namespace tessaline {

// The whole life of one worker; its outcome is the last status it wrote.
// The process's exit code is 0 whatever the outcome.
int runWorker(const std::string& pipeName, const std::string& statusPath,
              const std::string& runMarkerPath, const std::string& statsPath, uint64_t parentPid);

}  // namespace tessaline
