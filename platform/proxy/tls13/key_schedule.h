// The TLS 1.3 key schedule without PSKs: handshake and application traffic
// secrets, the keys and IVs of a secret, Finished, and KeyUpdate's next secret.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "platform/proxy/tls13/crypto.h"

namespace tessaline::proxy::tls13 {

inline constexpr uint16_t aes128GcmSha256 = 0x1301;
inline constexpr uint16_t aes256GcmSha384 = 0x1302;
inline constexpr uint16_t chacha20Poly1305Sha256 = 0x1303;

struct suiteInfo {
  uint16_t id = 0;
  aeadKind aead = aeadKind::aes128gcm;
  hashKind hash = hashKind::sha256;
};
// nullopt for a suite this library does not speak.
std::optional<suiteInfo> findSuite(uint16_t id);

struct handshakeSecrets {
  bytes handshakeSecret;
  bytes client;
  bytes server;
};
// From the (EC)DHE secret and the hash of ClientHello..ServerHello.
handshakeSecrets deriveHandshakeSecrets(hashKind h, std::span<const uint8_t> shared,
                                        std::span<const uint8_t> helloHash);

struct applicationSecrets {
  bytes client;
  bytes server;
};
// From the handshake secret and the hash of ClientHello..server Finished.
applicationSecrets deriveApplicationSecrets(hashKind h, std::span<const uint8_t> handshakeSecret,
                                            std::span<const uint8_t> finishedHash);

struct trafficKeys {
  bytes key;
  bytes iv;
};
trafficKeys trafficKeysOf(const suiteInfo& s, std::span<const uint8_t> secret);

// verify_data of Finished sent under a handshake traffic secret.
bytes finishedVerifyData(hashKind h, std::span<const uint8_t> trafficSecret,
                         std::span<const uint8_t> transcriptHash);

bytes nextTrafficSecret(hashKind h, std::span<const uint8_t> secret);

}  // namespace tessaline::proxy::tls13
