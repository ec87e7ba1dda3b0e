// The primitives TLS 1.3 needs, on libcrypto: transcript hashes, HMAC, the
// HKDF of the key schedule, the record AEADs, X25519 and the signatures of
// CertificateVerify.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"

// libcrypto's EVP_PKEY.
struct evp_pkey_st;

namespace tessaline::proxy::tls13 {

using bytes = std::vector<uint8_t>;
using key32 = std::array<uint8_t, 32>;

enum class hashKind { sha256, sha384 };
size_t hashLength(hashKind h);
bytes digest(hashKind h, std::span<const uint8_t> data);
bytes hmac(hashKind h, std::span<const uint8_t> key, std::span<const uint8_t> data);
bool equalConstantTime(std::span<const uint8_t> a, std::span<const uint8_t> b);

bytes hkdfExtract(hashKind h, std::span<const uint8_t> salt, std::span<const uint8_t> ikm);
// HKDF-Expand-Label of TLS 1.3: the label gets the "tls13 " prefix.
bytes hkdfExpandLabel(hashKind h, std::span<const uint8_t> secret, std::string_view label,
                      std::span<const uint8_t> context, size_t length);

enum class aeadKind { aes128gcm, aes256gcm, chacha20poly1305 };
size_t aeadKeyLength(aeadKind a);
inline constexpr size_t aeadTagLength = 16;
inline constexpr size_t aeadNonceLength = 12;

// Plaintext plus tag; the nonce is 12 bytes.
base::Result<bytes> aeadSeal(aeadKind a, std::span<const uint8_t> key,
                             std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
                             std::span<const uint8_t> plaintext);
// Fails when the tag does not verify.
base::Result<bytes> aeadOpen(aeadKind a, std::span<const uint8_t> key,
                             std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
                             std::span<const uint8_t> sealed);

void randomBytes(std::span<uint8_t> out);

base::Result<key32> x25519Public(const key32& privateKey);
// Fails for a low-order peer key.
base::Result<key32> x25519Shared(const key32& privateKey, std::span<const uint8_t> peerPublic);

// SignatureScheme code points.
inline constexpr uint16_t ecdsaSecp256r1Sha256 = 0x0403;
inline constexpr uint16_t ecdsaSecp384r1Sha384 = 0x0503;
inline constexpr uint16_t rsaPssRsaeSha256 = 0x0804;
inline constexpr uint16_t rsaPssRsaeSha384 = 0x0805;
inline constexpr uint16_t rsaPssRsaeSha512 = 0x0806;
inline constexpr uint16_t ed25519Scheme = 0x0807;

using keyHandle = std::shared_ptr<::evp_pkey_st>;

// The subject public key of a DER certificate.
base::Result<keyHandle> certificatePublicKey(std::span<const uint8_t> der);
// A PKCS#8 (or traditional) DER private key.
base::Result<keyHandle> loadPrivateKey(std::span<const uint8_t> der);
// The scheme our server signs with for this key; an error for key kinds it
// does not serve.
base::Result<uint16_t> schemeForKey(const keyHandle& key);
base::Error verifySignature(const keyHandle& key, uint16_t scheme, std::span<const uint8_t> message,
                            std::span<const uint8_t> signature);
base::Result<bytes> sign(const keyHandle& key, uint16_t scheme, std::span<const uint8_t> message);

}  // namespace tessaline::proxy::tls13
