#include "vpn/client/cmd/tessaline/account/service_endpoint.h"

#include <cstdlib>

#include "vpn/client/cmd/tessaline/account/service_trust.h"

namespace tessaline {

const std::string& accountServiceEndpoint() {
  static const std::string endpoint = [] {
    std::string builtIn = std::string(kServiceHost) + ":" + std::to_string(kServicePort);
    if (!build::kAllowEndpointOverride) return builtIn;
    const char* env = std::getenv(kServiceEndpointEnv);
    if (env == nullptr || *env == '\0') return builtIn;
    auto gw = normalizeGateway(env);
    return gw.ok() ? *gw : builtIn;
  }();
  return endpoint;
}

}  // namespace tessaline
