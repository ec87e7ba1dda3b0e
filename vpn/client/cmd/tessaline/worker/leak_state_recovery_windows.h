// Crash recovery of the run folder's leak-state file, as far as this build
// knows how: with no file there is nothing to repair.
#pragma once

#include <string_view>

#include "base/error.h"

namespace tessaline {

// Success when the folder holds no leak-state file; any file is refused and
// kept for a build that can restore what it records.
base::Error recoverLeakState(std::string_view runFolder);

}  // namespace tessaline
