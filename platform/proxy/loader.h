// The engine's JSON configuration loader.
#pragma once

#include <string_view>

#include "base/error.h"
#include "platform/proxy/config.h"

namespace tessaline::proxy {

// Strict: only the members the engine knows; an error names the member's path
// (e.g. "outbounds[1].settings.port: 0 outside 1-65535").
base::Result<Config> loadConfig(std::string_view document);

// "53", "1000-2000", "53,443"; nullopt when malformed.
std::optional<std::vector<PortRange>> parsePortList(std::string_view text);

}  // namespace tessaline::proxy
