// The one temporary folder of a test process: the simulated host, the
// account service's certificates and each test's user profile lie in it, so
// whatever a late background task writes is removed with it at the end.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>

namespace tessaline::uitest {

inline std::filesystem::path processDir() {
  return std::filesystem::temp_directory_path() / ("ui-road-" + std::to_string(::getpid()));
}

}  // namespace tessaline::uitest
