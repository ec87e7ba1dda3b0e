// Control of the simulated host for tests: the time zone it runs in.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace winsim::sim {

// Bias is UTC minus local time in minutes (UTC+3 is -180), as Windows keeps it.
base::Error setTimeZone(int32_t biasMinutes, const std::string& name);

}  // namespace winsim::sim
