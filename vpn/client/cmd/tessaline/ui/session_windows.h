// The last session: the server that came up, kept for the connect at the
// next start, protected for the user.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "vpn/client/cmd/tessaline/common/server_config.h"

namespace tessaline {

base::Result<std::string> sessionFilePath();
void saveLastSession(const serverConfig& server);
std::optional<serverConfig> loadLastSession();
void clearLastSession();

}  // namespace tessaline
