#include "vpn/client/cmd/tessaline/account/service_endpoint.h"

#include <string>

#include "vpn/client/cmd/tessaline/account/service_trust.h"
#include "base/utf16.h"
#include "platform/win/processenv.h"

namespace tessaline {
namespace {

// The variable's value; "" when unset.
std::string environmentValue(const char* name) {
  auto wideName = base::toUtf16(name);
  if (!wideName.ok()) return "";
  std::u16string buf(win::GetEnvironmentVariableW(wideName->c_str(), nullptr, 0), u'\0');
  if (buf.empty()) return "";
  win::DWORD n = win::GetEnvironmentVariableW(wideName->c_str(), buf.data(),
                                              static_cast<win::DWORD>(buf.size()));
  if (n == 0 || n >= buf.size()) return "";
  buf.resize(n);
  return base::fromUtf16(buf);
}

}  // namespace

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
