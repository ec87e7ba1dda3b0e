// Which transport a worker configuration uses and where it connects: read by
// the worker, by the bring-up and by the endpoint pinning alike.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "vpn/client/cmd/tessaline/common/transport.h"
#include "vpn/client/cmd/tessaline/common/worker_config.h"

namespace tessaline {

// The configured transport, or, when none is named, the one its endpoints
// imply; a named transport this build does not know is an error.
base::Result<transportKind> workerTransport(const workerConfig& cfg);
// The transport's spelling as logs and fingerprints print it: "auto" for a
// configuration naming no transport this build knows.
std::string effectiveTransport(const workerConfig& cfg);
std::string workerConnectionLabel(const workerConfig& cfg);
// The effective transport's endpoint, trimmed.
std::string workerEndpoint(const workerConfig& cfg);

// The endpoint field of a transport.
const std::string& transportEndpointField(const workerConfig& cfg, transportKind transport);

}  // namespace tessaline
