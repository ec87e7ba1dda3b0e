// Where the worker finds a speed-test request and leaves its result: two
// files of its own generation beside its statistics file.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tessaline {

struct workerSpeedTestFiles {
  std::string request;
  std::string result;
};

base::Result<workerSpeedTestFiles> workerSpeedTestPaths(std::string_view statsPath);

}  // namespace tessaline
