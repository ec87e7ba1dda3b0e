// The path of the running program, which starts itself in its other roles.
#pragma once

#include <string>

#include "base/error.h"

namespace tessaline {

base::Result<std::string> runningExecutable();

}  // namespace tessaline
