// Whether a ClientHello comes from a client holding our public key: the
// session id must open under the auth key, with a short id we know, a time
// within the allowed skew, and a server name we serve.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/proxy/reality/reality_auth.h"
#include "platform/proxy/tls13/messages.h"

namespace realitynode {

namespace reality = tessaline::proxy::reality;

struct authConfig {
  reality::key32 privateKey{};
  std::vector<std::array<uint8_t, 8>> shortIds;
  std::vector<std::string> serverNames;
  uint32_t maxSkewSeconds = 60;
};

// The auth key of an authenticated hello; an error says why it is not.
base::Result<reality::key32> authenticate(const tessaline::proxy::tls13::clientHelloInfo& hello,
                                          const authConfig& config, uint32_t nowUnix);

}  // namespace realitynode
