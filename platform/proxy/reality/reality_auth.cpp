/*
 * Derives an auth key from an X25519 agreement and the hello random, then uses it for two proofs:
 * a 16-byte record sealed into the session id, and an HMAC over an Ed25519 public key for the
 * certificate. The random is split, bytes 0 to 19 salting the key and 20 to 31 serving as the GCM
 * nonce, so both sides must work from the same random and the same zeroed hello. The remaining
 * functions turn short ids and public keys from text to bytes and back, refusing malformed text.
 */
#include "platform/proxy/reality/reality_auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>

#include "base/format.h"
#include "base/hex.h"
#include "platform/proxy/tls13/crypto.h"

namespace tessaline::proxy::reality {
namespace {

namespace tls = tessaline::proxy::tls13;

// HKDF-SHA256 with one block of output, all a 32-byte key needs.
key32 hkdf32(const key32& secret, std::span<const uint8_t> salt, std::string_view info) {
  const tls::bytes prk = tls::hkdfExtract(tls::hashKind::sha256, salt, secret);
  tls::bytes input(info.begin(), info.end());
  // The first block of HKDF-Expand is the HMAC of info followed by the block counter, here 1; no
  // earlier block goes before it.
  input.push_back(1);
  const tls::bytes block = tls::hmac(tls::hashKind::sha256, prk, input);
  key32 out{};
  std::copy_n(block.begin(), out.size(), out.begin());
  return out;
}

// The layout is three version bytes, a zero, the time in big-endian order and the short id, 3 + 1
// + 4 + 8 = 16 bytes. A time of 0x01020304 puts 01 02 03 04 at offsets 4 to 7. openSessionId reads
// the same offsets, so the two change together.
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

}  // namespace

base::Result<key32> deriveAuthKey(const key32& privateKey, const key32& peerPublic,
                                  std::span<const uint8_t, helloRandomLength> random) {
  // Each side passes its own private key and the other's public key, and the agreement gives both
  // the same secret.
  auto shared = tls::x25519Shared(privateKey, peerPublic);
  if (!shared) return base::wrap("reality: X25519 agreement", shared.error());
  const key32 key = hkdf32(*shared, random.first(20), "REALITY");
  // The raw secret has no use once the key exists. OPENSSL_cleanse is not optimised away, as a
  // plain memset before the end of a lifetime can be.
  OPENSSL_cleanse(shared->data(), shared->size());
  return key;
}

base::Result<std::array<uint8_t, sessionIdLength>> sealSessionId(
    const key32& authKey, std::span<const uint8_t, helloRandomLength> random,
    std::span<const uint8_t> helloWithZeroSessionId, const sessionPlain& plain) {
  const auto in = plainBytes(plain);
  // The 16 plain bytes and the 16-byte GCM tag fill the 32-byte session id exactly. The hello is
  // bound in as associated data, so changing a byte of it afterwards breaks the tag.
  auto sealed = tls::aeadSeal(tls::aeadKind::aes256gcm, authKey, random.subspan(20),
                              helloWithZeroSessionId, in);
  if (!sealed || sealed->size() != sessionIdLength)
    return base::newError("reality: sealing the session id failed");
  std::array<uint8_t, sessionIdLength> out{};
  std::copy(sealed->begin(), sealed->end(), out.begin());
  return out;
}

base::Result<sessionPlain> openSessionId(const key32& authKey,
                                         std::span<const uint8_t, helloRandomLength> random,
                                         std::span<const uint8_t> helloWithZeroSessionId,
                                         std::span<const uint8_t, sessionIdLength> sessionId) {
  // The caller has to zero the session id in its copy of the hello first, because the seal was
  // made over zeros there.
  auto plain = tls::aeadOpen(tls::aeadKind::aes256gcm, authKey, random.subspan(20),
                             helloWithZeroSessionId, sessionId);
  if (!plain || plain->size() != 16)
    return base::newError("reality: the session id does not authenticate");
  sessionPlain p;
  std::copy_n(plain->begin(), 3, p.version.begin());
  // Each step shifts the earlier bytes up by eight, from a start of zero, so byte 4 ends as the
  // highest.
  for (int i = 0; i < 4; ++i) p.unixTime = (p.unixTime << 8) | (*plain)[4 + i];
  std::copy(plain->begin() + 8, plain->end(), p.shortId.begin());
  return p;
}

base::Result<std::array<uint8_t, 8>> parseShortId(std::string_view hex) {
  auto raw = base::hexDecode(hex);
  // The limit of 8 bytes also keeps the copy below inside out.
  if (!raw.ok() || raw->size() > 8)
    return base::errorf("reality: short id %q is not up to 16 hexadecimal digits", hex);
  std::array<uint8_t, 8> out{};
  std::copy(raw->begin(), raw->end(), out.begin());
  return out;
}

base::Result<key32> parsePublicKey(std::string_view text) {
  // 32 bytes are 256 bits, which take 43 characters of 6 bits, with 2 bits left over in the last.
  if (text.size() != 43)
    return base::newError("reality: public key is not 43 base64url characters");
  std::string std(text);
  for (char& c : std) {
    if (c == '-') {
      c = '+';
    } else if (c == '_') {
      c = '/';
    } else if (c == '+' || c == '/' || c == '=') {
      // Once '-' and '_' are translated they look like the standard alphabet, so characters
      // written in that alphabet must be refused here, as must padding.
      return base::newError("reality: public key is not base64url");
    }
  }
  // EVP_DecodeBlock takes groups of four characters, and the padding brings 43 up to 44.
  std += '=';
  // The decoder counts padding as data: 44 characters give 33 bytes, of which the last comes from
  // the '=' and is left out of the key.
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
  // 32 bytes encode to 44 characters and a terminating NUL, which fit in 48.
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
  auto pub = tls::x25519Public(privateKey);
  if (!pub) return base::newError("reality: bad X25519 private key");
  return *pub;
}

std::array<uint8_t, 64> certificateSignature(const key32& authKey, const key32& ed25519Public) {
  std::array<uint8_t, 64> out{};
  unsigned int len = 0;
  // SHA-512 yields 64 bytes, the length of out and also of an Ed25519 signature, so the value fits
  // a certificate's signature field.
  HMAC(EVP_sha512(), authKey.data(), static_cast<int>(authKey.size()), ed25519Public.data(),
       ed25519Public.size(), out.data(), &len);
  return out;
}

bool certificateSignatureMatches(const key32& authKey, const key32& ed25519Public,
                                 std::span<const uint8_t> signature) {
  auto want = certificateSignature(authKey, ed25519Public);
  // The comparison takes the same time wherever the bytes differ, so timing does not tell how much
  // of a forged value was right.
  return tls::equalConstantTime(signature, want);
}

}  // namespace tessaline::proxy::reality
