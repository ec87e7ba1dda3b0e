// The account service endpoint the client signs in to, fixed at build time.
//
// The environment variable TESSALINE_SERVICE_ENDPOINT (read once, at the
// first call) replaces it for tests and for the local run against the
// testbed service; it takes any form normalizeGateway accepts, for example
// "127.0.0.1:8443" or "account.testbed.local".
#pragma once

#include <string>

namespace tessaline {

inline constexpr const char* kServiceHost = "account.tessaline.test";
inline constexpr int kServicePort = 443;
inline constexpr const char* kServiceEndpointEnv = "TESSALINE_SERVICE_ENDPOINT";

// The endpoint as host and port ("account.tessaline.test:443"). An override
// that does not normalise is ignored in favour of the built-in endpoint.
const std::string& accountServiceEndpoint();

}  // namespace tessaline
