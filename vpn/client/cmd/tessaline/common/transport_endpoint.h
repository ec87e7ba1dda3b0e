// Which transport a worker configuration uses and where it connects: read by
// the worker, by the bring-up and by the endpoint pinning alike.
#pragma once

#include <string>
#include <string_view>

#include "vpn/client/cmd/tessaline/common/worker_config.h"

namespace tessaline {

std::string effectiveTransport(const workerConfig& cfg);
std::string workerConnectionLabel(const workerConfig& cfg);
// The effective transport's endpoint, trimmed.
std::string workerEndpoint(const workerConfig& cfg);

// The endpoint field of a transport: "auto" and unknown words read as
// AmneziaWG.
const std::string& transportEndpointField(const workerConfig& cfg, std::string_view transport);

}  // namespace tessaline
