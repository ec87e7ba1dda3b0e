// The process environment, read through the host.
#pragma once

#include <string>

namespace tessaline {

// An environment variable's value; "" when unset.
std::string environmentValue(const char* name);

}  // namespace tessaline
