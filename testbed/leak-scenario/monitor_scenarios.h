// A native tunnel's monitor and teardown sequences for tsl-leak-scenario.
#pragma once

#include <string>

namespace tessaline {

// The exit code of a native-teardown or monitor-* mode, or -1 when the mode
// is not one of them.
int runNativeMonitorScenario(const std::string& mode, const std::string& folder);

}  // namespace tessaline
