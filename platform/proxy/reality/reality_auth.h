// REALITY authentication: the client hides an authenticator in the
// ClientHello's legacy_session_id, sealed under a key only the holder of the
// server's X25519 private key can derive; the server answers with a
// certificate whose signature field is an HMAC under the same key.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace tessaline::proxy::reality {

using key32 = std::array<uint8_t, 32>;

inline constexpr size_t helloRandomLength = 32;
inline constexpr size_t sessionIdLength = 32;

struct sessionPlain {
  std::array<uint8_t, 3> version{};  // the client's version, major.minor.patch
  uint32_t unixTime = 0;
  std::array<uint8_t, 8> shortId{};  // zero-padded
};

// auth key = HKDF-SHA256(X25519(secret, peer public), salt random[0:20],
// info "REALITY"), 32 bytes. Fails for a low-order peer key (all-zero shared
// secret).
base::Result<key32> deriveAuthKey(const key32& privateKey, const key32& peerPublic,
                                  std::span<const uint8_t, helloRandomLength> random);

// The session id: AES-256-GCM under the auth key, nonce random[20:32], AAD
// the ClientHello handshake message with its session id zeroed.
base::Result<std::array<uint8_t, sessionIdLength>> sealSessionId(
    const key32& authKey, std::span<const uint8_t, helloRandomLength> random,
    std::span<const uint8_t> helloWithZeroSessionId, const sessionPlain& plain);
// The server's side: nullopt-like error when the tag does not verify.
base::Result<sessionPlain> openSessionId(const key32& authKey,
                                         std::span<const uint8_t, helloRandomLength> random,
                                         std::span<const uint8_t> helloWithZeroSessionId,
                                         std::span<const uint8_t, sessionIdLength> sessionId);

// "0123abcd" -> 8 bytes zero-padded; up to 16 hex digits, even length.
base::Result<std::array<uint8_t, 8>> parseShortId(std::string_view hex);
// base64url without padding, 32 bytes.
base::Result<key32> parsePublicKey(std::string_view text);
std::string encodePublicKey(const key32& key);
base::Result<key32> publicKeyOf(const key32& privateKey);

// HMAC-SHA512(auth key, the leaf's Ed25519 public key): the signature a
// genuine server puts in its certificate.
std::array<uint8_t, 64> certificateSignature(const key32& authKey, const key32& ed25519Public);
bool certificateSignatureMatches(const key32& authKey, const key32& ed25519Public,
                                 std::span<const uint8_t> signature);

}  // namespace tessaline::proxy::reality
