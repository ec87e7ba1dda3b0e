/*
 * Wraps libcrypto's EVP interface in functions over spans and byte vectors that keep no state
 * between calls. The digest, HMAC and HKDF functions build on each other and serve the key
 * schedule, the AEAD pair protects records, and X25519 and the signature functions serve the
 * handshake. Signing and verifying share one path: schemeOf() looks the scheme up, schemeFits()
 * compares it with the key, and setPss() adjusts the padding. Most failures come back as errors,
 * but missing randomness ends the process.
 */
#include "platform/proxy/tls13/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <string>

namespace tessaline::proxy::tls13 {
namespace {

// These deleters let the smart pointers below release libcrypto objects on each early return, so
// no error path frees by hand.
struct pkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct pctxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct cctxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
struct mdctxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct x509Free {
  void operator()(X509* p) const { X509_free(p); }
};
using pkeyPtr = std::unique_ptr<EVP_PKEY, pkeyFree>;
using pctxPtr = std::unique_ptr<EVP_PKEY_CTX, pctxFree>;
using cctxPtr = std::unique_ptr<EVP_CIPHER_CTX, cctxFree>;
using mdctxPtr = std::unique_ptr<EVP_MD_CTX, mdctxFree>;

// Must agree with hashLength(), which sizes the buffers these digests write into.
const EVP_MD* md(hashKind h) {
  return h == hashKind::sha256 ? EVP_sha256() : EVP_sha384();
}

const EVP_CIPHER* cipher(aeadKind a) {
  switch (a) {
    case aeadKind::aes128gcm:
      return EVP_aes_128_gcm();
    case aeadKind::aes256gcm:
      return EVP_aes_256_gcm();
    case aeadKind::chacha20poly1305:
      return EVP_chacha20_poly1305();
  }
  // Reached only by a value outside the enum; a new kind needs a case here and a look at
  // aeadKeyLength().
  return nullptr;
}

// Takes over the caller's reference, which must not be freed again. The deleter is stored in the
// shared_ptr, so users of the header need only the forward declaration of the key type.
keyHandle adopt(EVP_PKEY* k) {
  return keyHandle(k, [](EVP_PKEY* p) { EVP_PKEY_free(p); });
}

// The digest a scheme signs with; nullptr for Ed25519 (it hashes itself).
struct schemeInfo {
  // The libcrypto key id that schemeFits() expects the key to report.
  int keyType;
  const EVP_MD* md;
  bool pss;
  int curveBits;  // ECDSA: the curve the scheme binds
};

// In TLS 1.3 an ECDSA scheme fixes the curve as well as the hash, hence the size beside each
// digest; 0 means there is no curve to check.
base::Result<schemeInfo> schemeOf(uint16_t scheme) {
  switch (scheme) {
    case ecdsaSecp256r1Sha256:
      return schemeInfo{EVP_PKEY_EC, EVP_sha256(), false, 256};
    case ecdsaSecp384r1Sha384:
      return schemeInfo{EVP_PKEY_EC, EVP_sha384(), false, 384};
    case rsaPssRsaeSha256:
      return schemeInfo{EVP_PKEY_RSA, EVP_sha256(), true, 0};
    case rsaPssRsaeSha384:
      return schemeInfo{EVP_PKEY_RSA, EVP_sha384(), true, 0};
    case rsaPssRsaeSha512:
      return schemeInfo{EVP_PKEY_RSA, EVP_sha512(), true, 0};
    case ed25519Scheme:
      return schemeInfo{EVP_PKEY_ED25519, nullptr, false, 0};
    default:
      // The number is printed in decimal: 0x0401 shows up as 1025.
      return base::newError("tls: unsupported signature scheme " + std::to_string(scheme));
  }
}

// Without this check a peer could pair a scheme with a key it was not meant for. A P-384 key, for
// instance, reports 384 bits and is refused for ecdsaSecp256r1Sha256, which wants 256.
base::Error schemeFits(EVP_PKEY* key, const schemeInfo& info) {
  if (EVP_PKEY_get_base_id(key) != info.keyType)
    return base::newError("tls: signature scheme does not fit the key");
  if (info.curveBits != 0 && EVP_PKEY_get_bits(key) != info.curveBits)
    return base::newError("tls: signature scheme does not fit the key's curve");
  return {};
}

// Sets PSS padding with a salt as long as the digest, as TLS 1.3 requires.
bool setPss(EVP_PKEY_CTX* pctx, const schemeInfo& info) {
  if (!info.pss) return true;
  // These setters report failure as zero or a negative number, so only a positive result counts.
  // MGF1 uses the same digest as the message.
  return EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) > 0 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) > 0 &&
         EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, info.md) > 0;
}

}  // namespace

size_t hashLength(hashKind h) {
  return h == hashKind::sha256 ? 32 : 48;
}

bytes digest(hashKind h, std::span<const uint8_t> data) {
  // EVP_Digest writes the digest's full size without knowing the buffer's, so the length has to
  // come from the same hash kind.
  bytes out(hashLength(h));
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, md(h), nullptr);
  return out;
}

bytes hmac(hashKind h, std::span<const uint8_t> key, std::span<const uint8_t> data) {
  bytes out(hashLength(h));
  unsigned len = 0;
  // An empty span may carry a null pointer, which libcrypto can take as "no key given". A valid
  // address with length 0 says that the key or data is empty.
  static const uint8_t empty = 0;
  HMAC(md(h), key.empty() ? &empty : key.data(), static_cast<int>(key.size()),
       data.empty() ? &empty : data.data(), data.size(), out.data(), &len);
  return out;
}

bool equalConstantTime(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  // CRYPTO_memcmp takes the same time wherever the first difference lies, so timing does not tell
  // how much of a guessed value was right. Only a difference in length returns early.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bytes hkdfExtract(hashKind h, std::span<const uint8_t> salt, std::span<const uint8_t> ikm) {
  // An absent salt is a string of zeros as long as the hash.
  bytes zeros(hashLength(h), 0);
  return hmac(h, salt.empty() ? std::span<const uint8_t>(zeros) : salt, ikm);
}

// Builds the info block from a two-byte output length, the label and the context, the last two
// each behind a one-byte length. For label "key", no context and length 16 that is 00 10, 09,
// "tls13 key", 00: 13 bytes. The prefixed label and the context must therefore each stay within
// 255 bytes.
bytes hkdfExpandLabel(hashKind h, std::span<const uint8_t> secret, std::string_view label,
                      std::span<const uint8_t> context, size_t length) {
  bytes info;
  info.push_back(static_cast<uint8_t>(length >> 8));
  info.push_back(static_cast<uint8_t>(length));
  const std::string full = "tls13 " + std::string(label);
  info.push_back(static_cast<uint8_t>(full.size()));
  info.insert(info.end(), full.begin(), full.end());
  info.push_back(static_cast<uint8_t>(context.size()));
  info.insert(info.end(), context.begin(), context.end());
  // HKDF-Expand: T(i) = HMAC(PRK, T(i-1) | info | i).
  bytes out, block;
  // The block is empty in the first round, which is T(0). With SHA-256 and a length of 48, two
  // rounds give 64 bytes and the resize cuts them to 48. The counter is a single byte, so length
  // may be at most 255 blocks, 8160 bytes for SHA-256.
  for (uint8_t i = 1; out.size() < length; ++i) {
    bytes input = block;
    input.insert(input.end(), info.begin(), info.end());
    input.push_back(i);
    block = hmac(h, secret, input);
    out.insert(out.end(), block.begin(), block.end());
  }
  out.resize(length);
  return out;
}

size_t aeadKeyLength(aeadKind a) {
  return a == aeadKind::aes128gcm ? 16 : 32;
}

// The caller must never repeat a nonce under the same key; that would break both secrecy and
// authentication for these ciphers.
base::Result<bytes> aeadSeal(aeadKind a, std::span<const uint8_t> key,
                             std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
                             std::span<const uint8_t> plaintext) {
  cctxPtr ctx(EVP_CIPHER_CTX_new());
  // The tag sits directly behind the ciphertext, which is as long as the plaintext: 100 bytes in
  // give 116 out.
  bytes out(plaintext.size() + aeadTagLength);
  int len = 0, fin = 0;
  // The cipher is chosen first without key or nonce, because the nonce length has to be set before
  // the nonce is read. The update with a null output feeds the additional data, and the tag can be
  // fetched only after the final call.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), cipher(a), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(nonce.size()),
                          nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, aeadTagLength,
                          out.data() + plaintext.size()) != 1)
    return base::newError("tls: sealing a record failed");
  return out;
}

base::Result<bytes> aeadOpen(aeadKind a, std::span<const uint8_t> key,
                             std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
                             std::span<const uint8_t> sealed) {
  if (sealed.size() < aeadTagLength) return base::newError("tls: record shorter than its tag");
  // Splits off the tag: 116 sealed bytes are 100 of ciphertext and 16 of tag. Exactly 16 bytes are
  // valid and open to an empty plaintext.
  const size_t n = sealed.size() - aeadTagLength;
  cctxPtr ctx(EVP_CIPHER_CTX_new());
  bytes out(n);
  // Copied because the control call that sets the tag takes a pointer to non-const data.
  bytes tag(sealed.begin() + static_cast<ptrdiff_t>(n), sealed.end());
  int len = 0, fin = 0;
  // The update already writes plaintext into out, but only the final call checks the tag. On
  // failure out is dropped, so unauthenticated bytes never reach the caller.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), cipher(a), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(nonce.size()),
                          nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out.data(), &len, sealed.data(), static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, aeadTagLength, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &fin) != 1)
    return base::newError("tls: record authentication failed");
  return out;
}

void randomBytes(std::span<uint8_t> out) {
  // Stops the process instead of returning an error: callers use the buffer as keys and nonces
  // without a check, and on failure it could still hold its old contents, such as zeros.
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) abort();
}

// Computes the public half from the raw 32-byte private key, so a caller needs to keep only the
// private one.
base::Result<key32> x25519Public(const key32& privateKey) {
  pkeyPtr k(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), 32));
  key32 out{};
  size_t len = out.size();
  if (!k || EVP_PKEY_get_raw_public_key(k.get(), out.data(), &len) != 1)
    return base::newError("tls: bad X25519 private key");
  return out;
}

base::Result<key32> x25519Shared(const key32& privateKey, std::span<const uint8_t> peerPublic) {
  // Checked first because the size passed on below is a fixed 32, which would read past a shorter
  // share.
  if (peerPublic.size() != 32) return base::newError("tls: X25519 key share of the wrong length");
  pkeyPtr mine(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), 32));
  pkeyPtr theirs(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPublic.data(), 32));
  if (!mine || !theirs) return base::newError("tls: bad X25519 key");
  pctxPtr ctx(EVP_PKEY_CTX_new(mine.get(), nullptr));
  key32 out{};
  size_t len = out.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 ||
      EVP_PKEY_derive_set_peer(ctx.get(), theirs.get()) <= 0 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) <= 0 || len != out.size())
    return base::newError("tls: X25519 agreement failed");
  // With a low-order peer key the result is the same whatever our private key is, so anyone could
  // know the "shared" secret.
  if (equalConstantTime(out, key32{})) return base::newError("tls: X25519 gave the zero secret");
  return out;
}

base::Result<keyHandle> certificatePublicKey(std::span<const uint8_t> der) {
  const uint8_t* p = der.data();
  std::unique_ptr<X509, x509Free> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // d2i_X509 moves p past what it parsed, so comparing it with the end refuses extra bytes after
  // the certificate.
  if (!cert || p != der.data() + der.size()) return base::newError("tls: unreadable certificate");
  // Returns a reference of its own, so the key stays valid after cert is freed on return.
  EVP_PKEY* key = X509_get_pubkey(cert.get());
  if (!key) return base::newError("tls: certificate without a usable public key");
  return adopt(key);
}

base::Result<keyHandle> loadPrivateKey(std::span<const uint8_t> der) {
  const uint8_t* p = der.data();
  // Detects the key type from the encoding itself, so the caller does not have to name it.
  EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size()));
  if (!key) return base::newError("tls: unreadable private key");
  return adopt(key);
}

// Picks schemes that schemeFits() will accept for the same key. RSA gets SHA-256 whatever its
// size, while an EC key of another size, such as P-521, falls through to the error.
base::Result<uint16_t> schemeForKey(const keyHandle& key) {
  switch (EVP_PKEY_get_base_id(key.get())) {
    case EVP_PKEY_ED25519:
      return ed25519Scheme;
    case EVP_PKEY_RSA:
      return rsaPssRsaeSha256;
    case EVP_PKEY_EC:
      if (EVP_PKEY_get_bits(key.get()) == 256) return ecdsaSecp256r1Sha256;
      if (EVP_PKEY_get_bits(key.get()) == 384) return ecdsaSecp384r1Sha384;
      break;
    default:
      break;
  }
  return base::newError("tls: no signature scheme for this key");
}

base::Error verifySignature(const keyHandle& key, uint16_t scheme, std::span<const uint8_t> message,
                            std::span<const uint8_t> signature) {
  auto info = schemeOf(scheme);
  if (!info) return info.error();
  if (auto err = schemeFits(key.get(), *info)) return err;
  mdctxPtr ctx(EVP_MD_CTX_new());
  // Set by the init call and owned by ctx, so it must not be freed here.
  EVP_PKEY_CTX* pctx = nullptr;
  // For Ed25519 the digest is null, as libcrypto expects. That is also why the whole message goes
  // through the one-shot call below: Ed25519 has no incremental form there.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, info->md, nullptr, key.get()) != 1 ||
      !setPss(pctx, *info))
    return base::newError("tls: cannot set up signature check");
  // A mismatch gives 0 and other failures may give a negative value, so anything but 1 is a
  // refusal.
  if (EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                       message.size()) != 1)
    return base::newError("tls: bad signature");
  return {};
}

base::Result<bytes> sign(const keyHandle& key, uint16_t scheme, std::span<const uint8_t> message) {
  auto info = schemeOf(scheme);
  if (!info) return info.error();
  if (auto err = schemeFits(key.get(), *info)) return err;
  mdctxPtr ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  size_t len = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), &pctx, info->md, nullptr, key.get()) != 1 ||
      !setPss(pctx, *info) ||
      EVP_DigestSign(ctx.get(), nullptr, &len, message.data(), message.size()) != 1)
    return base::newError("tls: cannot set up signing");
  bytes out(len);
  if (EVP_DigestSign(ctx.get(), out.data(), &len, message.data(), message.size()) != 1)
    return base::newError("tls: signing failed");
  // The second call sets len to the real size. ECDSA signatures are DER encoded and vary in
  // length, often a byte or two under the maximum, so the unused tail is cut off.
  out.resize(len);
  return out;
}

}  // namespace tessaline::proxy::tls13
