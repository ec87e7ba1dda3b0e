// The elevated tunnel worker role.
#pragma once

#include <cstdint>
#include <string>

namespace tessaline {

// The process's exit code: 1 while the role is not built.
int runWorker(const std::string& pipeName, const std::string& statusPath,
              const std::string& runMarkerPath, const std::string& statsPath, uint64_t parentPid);

}  // namespace tessaline
