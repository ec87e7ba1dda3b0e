#include "platform/proxy/reality/reality_auth.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include <memory>

#include "base/format.h"
#include "base/hex.h"

namespace tessaline::proxy::reality {
namespace {

struct pkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct pctxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct cctxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
using pkeyPtr = std::unique_ptr<EVP_PKEY, pkeyFree>;
using pctxPtr = std::unique_ptr<EVP_PKEY_CTX, pctxFree>;
using cctxPtr = std::unique_ptr<EVP_CIPHER_CTX, cctxFree>;

base::Result<key32> x25519(const key32& priv, const key32& pub) {
  pkeyPtr mine(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()));
  pkeyPtr theirs(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub.data(), pub.size()));
  if (!mine || !theirs) return base::newError("reality: bad X25519 key");
  pctxPtr ctx(EVP_PKEY_CTX_new(mine.get(), nullptr));
  key32 out{};
  size_t len = out.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 ||
      EVP_PKEY_derive_set_peer(ctx.get(), theirs.get()) <= 0 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) <= 0 || len != out.size())
    return base::newError("reality: X25519 agreement failed");
  // OpenSSL refuses an all-zero result itself; keep the check where it matters.
  if (CRYPTO_memcmp(out.data(), key32{}.data(), out.size()) == 0)
    return base::newError("reality: X25519 agreement gave the zero secret");
  return out;
}

base::Result<key32> hkdf(const key32& secret, std::span<const uint8_t> salt,
                         std::string_view info) {
  pctxPtr ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
  key32 out{};
  size_t len = out.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), salt.data(), static_cast<int>(salt.size())) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), secret.data(), static_cast<int>(secret.size())) <= 0 ||
      EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), reinterpret_cast<const uint8_t*>(info.data()),
                                  static_cast<int>(info.size())) <= 0 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) <= 0)
    return base::newError("reality: HKDF failed");
  return out;
}

std::array<uint8_t, 16> plainBytes(const sessionPlain& p) {
  std::array<uint8_t, 16> b{};
  b[0] = p.version[0];
  b[1] = p.version[1];
  b[2] = p.version[2];
  b[3] = 0;
  for (int i = 0; i < 4; ++i) b[4 + i] = static_cast<uint8_t>(p.unixTime >> (24 - 8 * i));
  std::copy(p.shortId.begin(), p.shortId.end(), b.begin() + 8);
  return b;
}

bool gcm(bool seal, const key32& key, std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
         const uint8_t* in, uint8_t* out, uint8_t* tag) {
  cctxPtr ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  if (!ctx ||
      EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, seal ? 1 : 0) <=
          0 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()),
                          nullptr) <= 0 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data(), -1) <= 0 ||
      EVP_CipherUpdate(ctx.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())) <= 0 ||
      EVP_CipherUpdate(ctx.get(), out, &n, in, 16) <= 0)
    return false;
  if (!seal && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag) <= 0) return false;
  if (EVP_CipherFinal_ex(ctx.get(), out + n, &n) <= 0) return false;
  return !seal || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, tag) > 0;
}

}  // namespace

base::Result<key32> deriveAuthKey(const key32& privateKey, const key32& peerPublic,
                                  std::span<const uint8_t, helloRandomLength> random) {
  auto shared = x25519(privateKey, peerPublic);
  if (!shared) return shared.error();
  auto key = hkdf(*shared, random.first(20), "REALITY");
  OPENSSL_cleanse(shared->data(), shared->size());
  return key;
}

base::Result<std::array<uint8_t, sessionIdLength>> sealSessionId(
    const key32& authKey, std::span<const uint8_t, helloRandomLength> random,
    std::span<const uint8_t> helloWithZeroSessionId, const sessionPlain& plain) {
  auto in = plainBytes(plain);
  std::array<uint8_t, sessionIdLength> out{};
  if (!gcm(true, authKey, random.subspan(20), helloWithZeroSessionId, in.data(), out.data(),
           out.data() + 16))
    return base::newError("reality: sealing the session id failed");
  return out;
}

base::Result<sessionPlain> openSessionId(const key32& authKey,
                                         std::span<const uint8_t, helloRandomLength> random,
                                         std::span<const uint8_t> helloWithZeroSessionId,
                                         std::span<const uint8_t, sessionIdLength> sessionId) {
  std::array<uint8_t, 16> plain{};
  std::array<uint8_t, 16> tag{};
  std::copy(sessionId.begin() + 16, sessionId.end(), tag.begin());
  if (!gcm(false, authKey, random.subspan(20), helloWithZeroSessionId, sessionId.data(),
           plain.data(), tag.data()))
    return base::newError("reality: the session id does not authenticate");
  sessionPlain p;
  std::copy(plain.begin(), plain.begin() + 3, p.version.begin());
  for (int i = 0; i < 4; ++i) p.unixTime = (p.unixTime << 8) | plain[4 + i];
  std::copy(plain.begin() + 8, plain.end(), p.shortId.begin());
  return p;
}

base::Result<std::array<uint8_t, 8>> parseShortId(std::string_view hex) {
  auto raw = base::hexDecode(hex);
  if (!raw.ok() || raw->size() > 8)
    return base::errorf("reality: short id %q is not up to 16 hexadecimal digits", hex);
  std::array<uint8_t, 8> out{};
  std::copy(raw->begin(), raw->end(), out.begin());
  return out;
}

base::Result<key32> parsePublicKey(std::string_view text) {
  if (text.size() != 43)
    return base::newError("reality: public key is not 43 base64url characters");
  std::string std(text);
  for (char& c : std) {
    if (c == '-') {
      c = '+';
    } else if (c == '_') {
      c = '/';
    } else if (c == '+' || c == '/' || c == '=') {
      return base::newError("reality: public key is not base64url");
    }
  }
  std += '=';
  std::array<uint8_t, 33> raw{};
  int n = EVP_DecodeBlock(raw.data(), reinterpret_cast<const uint8_t*>(std.data()),
                          static_cast<int>(std.size()));
  if (n != 33) return base::newError("reality: public key is not base64url");
  key32 out{};
  std::copy(raw.begin(), raw.begin() + 32, out.begin());
  // The last character must carry no stray bits: one text for one key.
  if (encodePublicKey(out) != text) return base::newError("reality: public key is not canonical");
  return out;
}

std::string encodePublicKey(const key32& key) {
  std::array<uint8_t, 48> out{};
  int n = EVP_EncodeBlock(out.data(), key.data(), static_cast<int>(key.size()));
  std::string s(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(n));
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return s;
}

base::Result<key32> publicKeyOf(const key32& privateKey) {
  pkeyPtr k(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), privateKey.size()));
  key32 out{};
  size_t len = out.size();
  if (!k || EVP_PKEY_get_raw_public_key(k.get(), out.data(), &len) <= 0)
    return base::newError("reality: bad X25519 private key");
  return out;
}

std::array<uint8_t, 64> certificateSignature(const key32& authKey, const key32& ed25519Public) {
  std::array<uint8_t, 64> out{};
  unsigned int len = 0;
  HMAC(EVP_sha512(), authKey.data(), static_cast<int>(authKey.size()), ed25519Public.data(),
       ed25519Public.size(), out.data(), &len);
  return out;
}

bool certificateSignatureMatches(const key32& authKey, const key32& ed25519Public,
                                 std::span<const uint8_t> signature) {
  auto want = certificateSignature(authKey, ed25519Public);
  return signature.size() == want.size() &&
         CRYPTO_memcmp(signature.data(), want.data(), want.size()) == 0;
}

}  // namespace tessaline::proxy::reality
