// The elevated tunnel worker role.
#pragma once

#include <cstdint>
#include <string>

namespace tessaline {

void runWorker(const std::string& pipeName, const std::string& statusPath,
               const std::string& runMarkerPath, const std::string& statsPath, uint64_t parentPid);

}  // namespace tessaline
