// Cryptographic primitives of the tunnel protocol, over OpenSSL 3.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace wg {

constexpr size_t kKeySize = 32;
constexpr size_t kMacSize = 16;
constexpr size_t kTagSize = 16;
constexpr size_t kXNonceSize = 24;

using Key = std::array<uint8_t, kKeySize>;
using Mac = std::array<uint8_t, kMacSize>;
using Bytes = std::span<const uint8_t>;
using MutBytes = std::span<uint8_t>;

// Wipes memory in a way the compiler keeps.
void secureZero(void* p, size_t n);
template <class T>
void secureZero(T& v) {
  secureZero(&v, sizeof(v));
}
bool constantTimeEqual(Bytes a, Bytes b);
bool isZero(Bytes a);

void randomBytes(MutBytes out);
uint32_t randomU32();
// Uniform in [lo, hi].
uint32_t randomRange(uint32_t lo, uint32_t hi);

// Curve25519.
Key generatePrivateKey();
Key publicKey(const Key& priv);
// False when the result is the all-zero point (a low-order peer key).
bool dh(Key& out, const Key& priv, const Key& pub);

// BLAKE2s-256 of the concatenation of the parts.
Key hash(std::initializer_list<Bytes> parts);
// Keyed BLAKE2s with a 16-byte output.
Mac mac(Bytes key, Bytes data);
// HMAC over BLAKE2s-256.
Key hmac(const Key& key, Bytes data);
// The protocol's key derivation: n outputs from chaining key and input.
void kdf(const Key& ck, Bytes input, Key* out1, Key* out2 = nullptr, Key* out3 = nullptr);

// ChaCha20-Poly1305 with the protocol's 96-bit nonce (32 zero bits, 64-bit little-endian counter).
// out must hold in.size() + 16 (seal) or in.size() - 16 (open); out may equal in.
class Aead {
 public:
  Aead();
  ~Aead();
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;
  bool seal(const Key& key, uint64_t counter, Bytes plain, Bytes ad, uint8_t* out);
  bool open(const Key& key, uint64_t counter, Bytes sealed, Bytes ad, uint8_t* out);

 private:
  bool run(bool enc, const Key& key, const uint8_t nonce[12], Bytes in, Bytes ad, uint8_t* out);
  EVP_CIPHER_CTX* enc_;
  EVP_CIPHER_CTX* dec_;
};
// One Aead per thread, for the handshake and the packet path.
Aead& threadAead();

// XChaCha20-Poly1305 (cookie replies).
bool xseal(const Key& key, const uint8_t nonce[kXNonceSize], Bytes plain, Bytes ad, uint8_t* out);
bool xopen(const Key& key, const uint8_t nonce[kXNonceSize], Bytes sealed, Bytes ad, uint8_t* out);
// HChaCha20 sub-key derivation.
Key hchacha20(const Key& key, const uint8_t nonce16[16]);

std::string toHex(Bytes b);
base::Result<Key> keyFromHex(std::string_view hex);
std::string toBase64(Bytes b);
base::Result<Key> keyFromBase64(std::string_view text);

}  // namespace wg
