#include "platform/wg/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <cstring>
#include <stdexcept>

#include "base/hex.h"

namespace wg {
namespace {

const EVP_MD* blake2sMd() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
  return md;
}
EVP_MAC* blake2sMac() {
  static EVP_MAC* m = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
  return m;
}
EVP_MAC* hmacAlg() {
  static EVP_MAC* m = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return m;
}

void fail(const char* what) {
  throw std::runtime_error(what);
}

uint32_t rotl(uint32_t v, int n) {
  return (v << n) | (v >> (32 - n));
}
uint32_t load32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void store32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

}  // namespace

void secureZero(void* p, size_t n) {
  OPENSSL_cleanse(p, n);
}

bool constantTimeEqual(Bytes a, Bytes b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool isZero(Bytes a) {
  uint8_t acc = 0;
  for (uint8_t c : a) acc |= c;
  return acc == 0;
}

void randomBytes(MutBytes out) {
  if (RAND_bytes(out.data(), int(out.size())) != 1) fail("RAND_bytes");
}

uint32_t randomU32() {
  uint32_t v;
  randomBytes(MutBytes(reinterpret_cast<uint8_t*>(&v), sizeof v));
  return v;
}

uint32_t randomRange(uint32_t lo, uint32_t hi) {
  if (hi <= lo) return lo;
  uint64_t span = uint64_t(hi) - lo + 1;
  // Rejection sampling keeps the draw uniform.
  uint64_t limit = (uint64_t(1) << 32) - ((uint64_t(1) << 32) % span);
  for (;;) {
    uint64_t v = randomU32();
    if (v < limit) return lo + uint32_t(v % span);
  }
}

Key generatePrivateKey() {
  Key k;
  randomBytes(k);
  k[0] &= 248;
  k[31] = (k[31] & 127) | 64;
  return k;
}

Key publicKey(const Key& priv) {
  Key pub{};
  EVP_PKEY* pk = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size());
  if (!pk) fail("x25519 key");
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(pk, pub.data(), &len) != 1) fail("x25519 public");
  EVP_PKEY_free(pk);
  return pub;
}

bool dh(Key& out, const Key& priv, const Key& pub) {
  EVP_PKEY* a = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size());
  EVP_PKEY* b = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub.data(), pub.size());
  bool ok = false;
  if (a && b) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(a, nullptr);
    size_t len = out.size();
    ok = ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, b) == 1 &&
         EVP_PKEY_derive(ctx, out.data(), &len) == 1 && len == out.size();
    EVP_PKEY_CTX_free(ctx);
  }
  EVP_PKEY_free(a);
  EVP_PKEY_free(b);
  if (ok && isZero(out)) ok = false;
  if (!ok) secureZero(out);
  return ok;
}

Key hash(std::initializer_list<Bytes> parts) {
  Key out;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx || EVP_DigestInit_ex(ctx, blake2sMd(), nullptr) != 1) fail("blake2s init");
  for (Bytes p : parts) EVP_DigestUpdate(ctx, p.data(), p.size());
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx, out.data(), &len);
  EVP_MD_CTX_free(ctx);
  return out;
}

Mac mac(Bytes key, Bytes data) {
  Mac out;
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(blake2sMac());
  size_t size = out.size();
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                         OSSL_PARAM_construct_end()};
  if (!ctx || EVP_MAC_init(ctx, key.data(), key.size(), params) != 1) fail("blake2s mac init");
  EVP_MAC_update(ctx, data.data(), data.size());
  size_t len = 0;
  EVP_MAC_final(ctx, out.data(), &len, out.size());
  EVP_MAC_CTX_free(ctx);
  return out;
}

Key hmac(const Key& key, Bytes data) {
  Key out;
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(hmacAlg());
  char digest[] = "BLAKE2S-256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  if (!ctx || EVP_MAC_init(ctx, key.data(), key.size(), params) != 1) fail("hmac init");
  EVP_MAC_update(ctx, data.data(), data.size());
  size_t len = 0;
  EVP_MAC_final(ctx, out.data(), &len, out.size());
  EVP_MAC_CTX_free(ctx);
  return out;
}

void kdf(const Key& ck, Bytes input, Key* out1, Key* out2, Key* out3) {
  Key prk = hmac(ck, input);
  uint8_t one = 1;
  Key t1 = hmac(prk, Bytes(&one, 1));
  if (out1) *out1 = t1;
  if (out2 || out3) {
    uint8_t buf[kKeySize + 1];
    std::memcpy(buf, t1.data(), kKeySize);
    buf[kKeySize] = 2;
    Key t2 = hmac(prk, Bytes(buf, sizeof buf));
    if (out2) *out2 = t2;
    if (out3) {
      std::memcpy(buf, t2.data(), kKeySize);
      buf[kKeySize] = 3;
      *out3 = hmac(prk, Bytes(buf, sizeof buf));
    }
    secureZero(buf, sizeof buf);
    secureZero(t2);
  }
  secureZero(t1);
  secureZero(prk);
}

Aead::Aead() : enc_(EVP_CIPHER_CTX_new()), dec_(EVP_CIPHER_CTX_new()) {
  if (!enc_ || !dec_ ||
      EVP_EncryptInit_ex(enc_, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) != 1 ||
      EVP_DecryptInit_ex(dec_, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) != 1)
    fail("chacha20-poly1305 init");
}

Aead::~Aead() {
  EVP_CIPHER_CTX_free(enc_);
  EVP_CIPHER_CTX_free(dec_);
}

bool Aead::run(bool enc, const Key& key, const uint8_t nonce[12], Bytes in, Bytes ad,
               uint8_t* out) {
  EVP_CIPHER_CTX* c = enc ? enc_ : dec_;
  int len = 0;
  if (enc) {
    if (EVP_EncryptInit_ex(c, nullptr, nullptr, key.data(), nonce) != 1) return false;
    if (!ad.empty() && EVP_EncryptUpdate(c, nullptr, &len, ad.data(), int(ad.size())) != 1)
      return false;
    if (!in.empty() && EVP_EncryptUpdate(c, out, &len, in.data(), int(in.size())) != 1)
      return false;
    if (EVP_EncryptFinal_ex(c, out + in.size(), &len) != 1) return false;
    return EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kTagSize, out + in.size()) == 1;
  }
  if (in.size() < kTagSize) return false;
  size_t n = in.size() - kTagSize;
  uint8_t tag[kTagSize];
  std::memcpy(tag, in.data() + n, kTagSize);
  if (EVP_DecryptInit_ex(c, nullptr, nullptr, key.data(), nonce) != 1) return false;
  if (!ad.empty() && EVP_DecryptUpdate(c, nullptr, &len, ad.data(), int(ad.size())) != 1)
    return false;
  if (n && EVP_DecryptUpdate(c, out, &len, in.data(), int(n)) != 1) return false;
  if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag) != 1) return false;
  return EVP_DecryptFinal_ex(c, out + n, &len) == 1;
}

bool Aead::seal(const Key& key, uint64_t counter, Bytes plain, Bytes ad, uint8_t* out) {
  uint8_t nonce[12] = {};
  for (int i = 0; i < 8; i++) nonce[4 + i] = uint8_t(counter >> (8 * i));
  return run(true, key, nonce, plain, ad, out);
}

bool Aead::open(const Key& key, uint64_t counter, Bytes sealed, Bytes ad, uint8_t* out) {
  uint8_t nonce[12] = {};
  for (int i = 0; i < 8; i++) nonce[4 + i] = uint8_t(counter >> (8 * i));
  return run(false, key, nonce, sealed, ad, out);
}

Aead& threadAead() {
  thread_local Aead aead;
  return aead;
}

Key hchacha20(const Key& key, const uint8_t nonce16[16]) {
  uint32_t x[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (int i = 0; i < 8; i++) x[4 + i] = load32(key.data() + 4 * i);
  for (int i = 0; i < 4; i++) x[12 + i] = load32(nonce16 + 4 * i);
  auto qr = [&](int a, int b, int c, int d) {
    x[a] += x[b];
    x[d] = rotl(x[d] ^ x[a], 16);
    x[c] += x[d];
    x[b] = rotl(x[b] ^ x[c], 12);
    x[a] += x[b];
    x[d] = rotl(x[d] ^ x[a], 8);
    x[c] += x[d];
    x[b] = rotl(x[b] ^ x[c], 7);
  };
  for (int i = 0; i < 10; i++) {
    qr(0, 4, 8, 12);
    qr(1, 5, 9, 13);
    qr(2, 6, 10, 14);
    qr(3, 7, 11, 15);
    qr(0, 5, 10, 15);
    qr(1, 6, 11, 12);
    qr(2, 7, 8, 13);
    qr(3, 4, 9, 14);
  }
  Key out;
  for (int i = 0; i < 4; i++) store32(out.data() + 4 * i, x[i]);
  for (int i = 0; i < 4; i++) store32(out.data() + 16 + 4 * i, x[12 + i]);
  secureZero(x, sizeof x);
  return out;
}

bool xseal(const Key& key, const uint8_t nonce[kXNonceSize], Bytes plain, Bytes ad, uint8_t* out) {
  Key sub = hchacha20(key, nonce);
  uint64_t counter = 0;
  for (int i = 0; i < 8; i++) counter |= uint64_t(nonce[16 + i]) << (8 * i);
  bool ok = threadAead().seal(sub, counter, plain, ad, out);
  secureZero(sub);
  return ok;
}

bool xopen(const Key& key, const uint8_t nonce[kXNonceSize], Bytes sealed, Bytes ad, uint8_t* out) {
  Key sub = hchacha20(key, nonce);
  uint64_t counter = 0;
  for (int i = 0; i < 8; i++) counter |= uint64_t(nonce[16 + i]) << (8 * i);
  bool ok = threadAead().open(sub, counter, sealed, ad, out);
  secureZero(sub);
  return ok;
}

std::string toHex(Bytes b) {
  return base::hexEncode(b);
}

base::Result<Key> keyFromHex(std::string_view hex) {
  if (hex.size() != 64) return base::newError("key must be 64 hexadecimal digits");
  Key k;
  for (size_t i = 0; i < 32; i++) {
    int v = 0;
    for (int j = 0; j < 2; j++) {
      char c = hex[2 * i + j];
      int n = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (n < 0) return base::newError("key must be 64 hexadecimal digits");
      v = v * 16 + n;
    }
    k[i] = uint8_t(v);
  }
  return k;
}

std::string toBase64(Bytes b) {
  std::string out(4 * ((b.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), b.data(), int(b.size()));
  out.resize(size_t(n));
  return out;
}

base::Result<Key> keyFromBase64(std::string_view text) {
  if (text.size() != 44 || text[43] != '=')
    return base::newError("key must be 44 Base64 characters");
  unsigned char buf[33];
  int n = EVP_DecodeBlock(buf, reinterpret_cast<const unsigned char*>(text.data()), 44);
  if (n != 33) return base::newError("key is not valid Base64");
  Key k;
  std::memcpy(k.data(), buf, 32);
  secureZero(buf, sizeof buf);
  return k;
}

}  // namespace wg
