/*
 * Derives the secrets of a connection as a chain: HKDF-Extract mixes in zeros, then the shared
 * secret, then zeros again, and labelled expansions branch off for each direction.
 * deriveHandshakeSecrets returns its handshakeSecret because deriveApplicationSecrets continues
 * from it. A traffic secret then feeds trafficKeysOf, finishedVerifyData or nextTrafficSecret. The
 * same hash must be used from start to end, and findSuite names it.
 */
#include "platform/proxy/tls13/key_schedule.h"

namespace tessaline::proxy::tls13 {
namespace {

bytes deriveSecret(hashKind h, std::span<const uint8_t> secret, std::string_view label,
                   std::span<const uint8_t> transcriptHash) {
  return hkdfExpandLabel(h, secret, label, transcriptHash, hashLength(h));
}

}  // namespace

std::optional<suiteInfo> findSuite(uint16_t id) {
  switch (id) {
    case aes128GcmSha256:
      return suiteInfo{id, aeadKind::aes128gcm, hashKind::sha256};
    case aes256GcmSha384:
      return suiteInfo{id, aeadKind::aes256gcm, hashKind::sha384};
    case chacha20Poly1305Sha256:
      return suiteInfo{id, aeadKind::chacha20poly1305, hashKind::sha256};
    default:
      return std::nullopt;
  }
}

handshakeSecrets deriveHandshakeSecrets(hashKind h, std::span<const uint8_t> shared,
                                        std::span<const uint8_t> helloHash) {
  const bytes zeros(hashLength(h), 0);
  const bytes early = hkdfExtract(h, {}, zeros);
  // The context is the digest of no input, a full hash long, and not an empty span; the two expand
  // to different secrets, and the peer uses the digest.
  const bytes derived = deriveSecret(h, early, "derived", digest(h, {}));
  handshakeSecrets out;
  out.handshakeSecret = hkdfExtract(h, derived, shared);
  out.client = deriveSecret(h, out.handshakeSecret, "c hs traffic", helloHash);
  out.server = deriveSecret(h, out.handshakeSecret, "s hs traffic", helloHash);
  return out;
}

applicationSecrets deriveApplicationSecrets(hashKind h, std::span<const uint8_t> handshakeSecret,
                                            std::span<const uint8_t> finishedHash) {
  const bytes zeros(hashLength(h), 0);
  const bytes derived = deriveSecret(h, handshakeSecret, "derived", digest(h, {}));
  const bytes master = hkdfExtract(h, derived, zeros);
  return {deriveSecret(h, master, "c ap traffic", finishedHash),
          deriveSecret(h, master, "s ap traffic", finishedHash)};
}

trafficKeys trafficKeysOf(const suiteInfo& s, std::span<const uint8_t> secret) {
  // Both expansions take an empty context, so key and IV depend on nothing but the secret and the
  // suite.
  return {hkdfExpandLabel(s.hash, secret, "key", {}, aeadKeyLength(s.aead)),
          hkdfExpandLabel(s.hash, secret, "iv", {}, aeadNonceLength)};
}

bytes finishedVerifyData(hashKind h, std::span<const uint8_t> trafficSecret,
                         std::span<const uint8_t> transcriptHash) {
  // The MAC key comes from the traffic secret of the side that sends the Finished, so checking a
  // peer's message takes the peer's secret.
  const bytes key = hkdfExpandLabel(h, trafficSecret, "finished", {}, hashLength(h));
  return hmac(h, key, transcriptHash);
}

bytes nextTrafficSecret(hashKind h, std::span<const uint8_t> secret) {
  return hkdfExpandLabel(h, secret, "traffic upd", {}, hashLength(h));
}

}  // namespace tessaline::proxy::tls13
