// The account service endpoint the client signs in to, fixed at build time.
//
// In builds that allow it (test and local-run builds), the environment
// variable TESSALINE_SERVICE_ENDPOINT (read once, at the first call) replaces
// it with the testbed service; it takes any form normalizeGateway accepts,
// for example "127.0.0.1:8443" or "account.testbed.local".
#pragma once

#include <string>

#include "tessaline/build_config.h"

namespace tessaline {

inline constexpr const char* kServiceHost = build::kServiceHost;
inline constexpr int kServicePort = 443;
inline constexpr const char* kServiceEndpointEnv = "TESSALINE_SERVICE_ENDPOINT";

// The endpoint as host and port ("account.tessaline.test:443"). An override
// that does not normalise is ignored in favour of the built-in endpoint.
const std::string& accountServiceEndpoint();

}  // namespace tessaline
