#include "vpn/client/cmd/tessaline/account/service_endpoint.h"

#include <string>

#include "vpn/client/cmd/tessaline/account/service_trust.h"
#include "vpn/client/cmd/tessaline/common/environment.h"

namespace tessaline {

const std::string& accountServiceEndpoint() {
  static const std::string endpoint = [] {
    std::string builtIn = std::string(kServiceHost) + ":" + std::to_string(kServicePort);
    if (!build::kAllowEndpointOverride) return builtIn;
    std::string env = environmentValue(kServiceEndpointEnv);
    if (env.empty()) return builtIn;
    auto gw = normalizeGateway(env);
    return gw.ok() ? *gw : builtIn;
  }();
  return endpoint;
}

}  // namespace tessaline
