// The client's side of REALITY over a connected TCP stream: our TLS 1.3
// client with the "chrome" hello, the authenticator sealed into its session
// id, and only a server that proves the auth key accepted.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "platform/proxy/reality/reality_auth.h"
#include "platform/proxy/stream.h"

namespace tessaline::proxy::reality {

// The version bytes the session id carries.
inline constexpr std::array<uint8_t, 3> clientVersion = {1, 0, 0};

// Seconds since the Unix epoch.
using unixClock = std::function<uint32_t()>;
uint32_t systemUnixTime();

struct clientOptions {
  std::string serverName;
  std::string fingerprint = "chrome";
  key32 publicKey{};
  std::array<uint8_t, 8> shortId{};  // zero-padded
  unixClock now;                     // the system clock when empty
  // Fresh random values when unset.
  std::optional<std::array<uint8_t, 32>> random;
  std::optional<key32> keyShareSecret;
};

// The secured stream, or errAuthenticationFailed() when another server
// answered; nothing but the handshake has been sent either way.
base::Result<std::unique_ptr<Stream>> clientHandshake(std::unique_ptr<Stream> tcp,
                                                      const clientOptions& options);

}  // namespace tessaline::proxy::reality
