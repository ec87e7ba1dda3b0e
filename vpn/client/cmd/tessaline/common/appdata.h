// The per-user application data folder that holds every file of the program.
#pragma once

#include <string>

#include "base/error.h"

namespace tessaline {

// "Tessaline" in the user's roaming application data folder, created with any
// missing parents on every call, so a folder deleted while the program runs
// comes back on the next use.
base::Result<std::string> appDataDir();

}  // namespace tessaline
