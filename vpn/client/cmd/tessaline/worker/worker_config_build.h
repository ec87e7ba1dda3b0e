// How the client turns a chosen server and the user's settings into the
// worker's configuration and its further candidates.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "vpn/client/cmd/tessaline/common/server_config.h"
#include "vpn/client/cmd/tessaline/common/worker_config.h"
#include "vpn/client/cmd/tessaline/settings/settings.h"

namespace tessaline {

// One candidate; the transport is stored as given (callers normalise it).
// Every transport credential of the server is copied whatever the transport.
workerConfig buildWorkerConfig(std::string_view transport, const serverConfig& server,
                               const clientSettings& settings);

// The server's other transports in fallback order, then, in automatic server
// mode only, every transport of each fallback server in the given order.
std::vector<workerConfig> buildAlternates(std::string_view transport,
                                          const std::vector<serverConfig>& fallbackServers,
                                          std::string_view mode, bool automaticServerMode,
                                          const serverConfig& server,
                                          const clientSettings& settings);

// How many candidates form the first sweep; at least 1.
int64_t initialCandidateCount(std::string_view transport,
                              const std::vector<workerConfig>& alternates, std::string_view mode,
                              bool automaticServerMode, const serverConfig& server);

}  // namespace tessaline
