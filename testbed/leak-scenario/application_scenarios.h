// The application-router paths' sequences for tsl-leak-scenario.
#pragma once

#include <string>

namespace tessaline {

// The exit code of an app-* mode, or -1 when the mode is not one of them.
int runApplicationScenario(const std::string& mode, const std::string& folder);

}  // namespace tessaline
