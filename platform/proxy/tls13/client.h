// The client half: a "chrome" ClientHello, X25519 only, the server's
// certificate judged by a verifier the caller plugs in.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/proxy/stream.h"
#include "platform/proxy/tls13/connection.h"
#include "platform/proxy/tls13/crypto.h"

namespace tessaline::proxy::tls13 {

// What a verifier judges: the chain as sent (leaf first, DER) and the
// handshake it came in. The CertificateVerify signature by the leaf's key
// has already been checked when it is called.
struct certificateContext {
  const std::vector<bytes>& chain;
  const std::string& serverName;
  std::span<const uint8_t, 32> clientRandom;
  std::span<const uint8_t, 32> serverRandom;
  uint16_t suite;
  uint16_t signatureScheme;
  const std::string& alpn;
};
// nil accepts; an error refuses and the handshake fails before any data.
using certificateVerifier = std::function<base::Error(const certificateContext&)>;

// What a session id hook gets: the hello handshake message (header included)
// with its legacy_session_id zeroed, as it will go out once the id is set.
struct helloForSessionId {
  std::span<const uint8_t> helloWithZeroSessionId;
  std::span<const uint8_t, 32> random;
  const key32& keyShareSecret;
};
using sessionIdHook =
    std::function<base::Result<std::array<uint8_t, 32>>(const helloForSessionId&)>;

struct clientConfig {
  std::string serverName;
  std::string fingerprint = "chrome";
  std::vector<std::string> alpn = {"h2", "http/1.1"};
  certificateVerifier verifier;  // required
  // Chosen by the caller when set, fresh random otherwise.
  std::optional<std::array<uint8_t, 32>> random;
  std::optional<key32> keyShareSecret;
  // Fills legacy_session_id; 32 random bytes when unset.
  sessionIdHook sessionId;
};

// Runs the handshake over the stream, which the connection then owns.
base::Result<std::unique_ptr<connection>> clientHandshake(std::unique_ptr<Stream> transport,
                                                          const clientConfig& config);

}  // namespace tessaline::proxy::tls13
