// The ClientHello of the "chrome" fingerprint: the shape of a current Chrome
// hello without post-quantum groups, GREASE and extension order new each time.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/proxy/tls13/crypto.h"

namespace tessaline::proxy::tls13 {

// Every fingerprint name but "chrome" is refused.
base::Error checkFingerprint(std::string_view name);

struct helloParams {
  std::string serverName;  // empty or an address: no server_name extension
  std::vector<std::string> alpn;
  std::array<uint8_t, 32> random{};
  key32 x25519Public{};
};

// The ClientHello handshake message, header included, with 32 zero bytes
// where its legacy_session_id goes.
struct builtHello {
  bytes message;
  size_t sessionIdOffset = 0;
};
base::Result<builtHello> buildChromeHello(const helloParams& p);

// The suites the hello offers that this library can finish a handshake with.
inline constexpr std::array<uint16_t, 3> chromeTls13Suites = {0x1301, 0x1302, 0x1303};

}  // namespace tessaline::proxy::tls13
