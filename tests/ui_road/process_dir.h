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

// Removes a test's folder below the process's one. A background task of the
// test may still be closing a file there (a log line, a probe's record):
// what it leaves goes with the process folder at the end, so a folder that
// is not empty yet fails nothing.
inline void removeTestFolder(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace tessaline::uitest
