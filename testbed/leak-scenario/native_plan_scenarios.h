// The native plan's sequences for tsl-leak-scenario.
#pragma once

#include <string>

namespace tessaline {

// The exit code of a native-* mode, or -1 when the mode is not one of them.
int runNativePlanScenario(const std::string& mode, const std::string& folder);

}  // namespace tessaline
