/*
 * Pins the REALITY authentication primitives to fixed byte values and checks that altered input is
 * refused. One fixture supplies deterministic keys, a random, a hello and a session plaintext. The
 * tests derive an auth key from them, seal the plaintext into the 32-byte session id, open it with
 * the key derived from the opposite side, and sign a certificate key under the same auth key.
 * Sealing and opening must be given the same hello, with its session id field still zero.
 */
#include "platform/proxy/reality/reality_auth.h"

#include <gtest/gtest.h>

#include "base/hex.h"

namespace tessaline::proxy::reality {
namespace {

// The expected values were computed independently with Python's
// cryptography package (X25519, HKDF-SHA256, AES-256-GCM, HMAC-SHA512).
struct vectors {
  key32 clientPrivate{}, serverPrivate{};
  std::array<uint8_t, 32> random{};
  std::vector<uint8_t> hello;
  vectors() {
    // No cast loses bits: the largest value is random[31] = 31 * 7 + 3 = 220.
    for (int i = 0; i < 32; ++i) {
      clientPrivate[i] = static_cast<uint8_t>(1 + i);
      serverPrivate[i] = static_cast<uint8_t>(101 + i);
      random[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    // Laid out like a TLS ClientHello: six header bytes, the random, a length byte of 32, then the
    // session id at offset 6 + 32 + 1 = 39. It is zero because the sealed value cannot cover
    // itself.
    hello = {1, 0, 0, 0x40, 3, 3};
    hello.insert(hello.end(), random.begin(), random.end());
    hello.push_back(32);
    hello.insert(hello.end(), 32, 0);
    for (char c : std::string("rest-of-hello")) hello.push_back(static_cast<uint8_t>(c));
  }
  // The expected session id hex depends on each of these fields, so changing one here invalidates
  // it.
  sessionPlain plain() const {
    sessionPlain p;
    p.version = {1, 8, 0};
    p.unixTime = 1765000000;
    p.shortId = *parseShortId("0123abcd");
    return p;
  }
};

TEST(RealityAuth, KnownAnswersBothWays) {
  vectors v;
  auto serverPublic = publicKeyOf(v.serverPrivate);
  ASSERT_TRUE(serverPublic.ok());
  EXPECT_EQ(encodePublicKey(*serverPublic), "VxR2nRFr92Q2rnS8eT0sMK0ZA8WaxSc4BcfiaYtBDDY");
  EXPECT_EQ(*parsePublicKey("VxR2nRFr92Q2rnS8eT0sMK0ZA8WaxSc4BcfiaYtBDDY"), *serverPublic);

  auto key = deriveAuthKey(v.clientPrivate, *serverPublic, v.random);
  ASSERT_TRUE(key.ok()) << key.error().message();
  EXPECT_EQ(base::hexEncode(*key),
            "44452af9ecc1a5c70251f2cefbf92c8b0f3a1a7cb445dc3ef1223959f2a606fa");
  auto sid = sealSessionId(*key, v.random, v.hello, v.plain());
  ASSERT_TRUE(sid.ok());
  EXPECT_EQ(base::hexEncode(*sid),
            "6f26d179f8efdbbdf9cc85ccda352713c7f4ffd791c30022fe224dc6452b4c81");

  // The server derives the same key from its private key and the client's share.
  auto serverKey = deriveAuthKey(v.serverPrivate, *publicKeyOf(v.clientPrivate), v.random);
  ASSERT_TRUE(serverKey.ok());
  EXPECT_EQ(*serverKey, *key);
  auto opened = openSessionId(*serverKey, v.random, v.hello, *sid);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened->unixTime, 1765000000u);
  EXPECT_EQ(opened->version, (std::array<uint8_t, 3>{1, 8, 0}));
  EXPECT_EQ(opened->shortId, v.plain().shortId);

  key32 edPublic{};
  for (int i = 0; i < 32; ++i) edPublic[i] = static_cast<uint8_t>(200 + i);
  EXPECT_EQ(base::hexEncode(certificateSignature(*key, edPublic)),
            "8f722a8de22bd1f1e70eeff8cd338e9d4ee16a28bfca5cb6b9ef7a8a919d3843353bbc2ad7ebb66d"
            "41543c601ce4dd757ee3b84e34a4f85b9233fb5c53e53944");
  auto sig = certificateSignature(*key, edPublic);
  EXPECT_TRUE(certificateSignatureMatches(*key, edPublic, sig));
  sig[63] ^= 1;
  EXPECT_FALSE(certificateSignatureMatches(*key, edPublic, sig));
  // The bit flipped above was in byte 63, so these first 32 bytes are still correct. The refusal
  // is therefore about length, not content.
  EXPECT_FALSE(certificateSignatureMatches(*key, edPublic, std::span(sig).first(32)));
}

TEST(RealityAuth, AnyChangeToTheHelloOrKeyFailsTheSessionId) {
  vectors v;
  auto key = *deriveAuthKey(v.clientPrivate, *publicKeyOf(v.serverPrivate), v.random);
  auto sid = *sealSessionId(key, v.random, v.hello, v.plain());
  auto hello = v.hello;
  // The last byte lies outside the session id, which shows that the tail of the hello is
  // authenticated too.
  hello.back() ^= 1;
  EXPECT_FALSE(openSessionId(key, v.random, hello, sid).ok());
  auto wrongKey = key;
  wrongKey[0] ^= 1;
  EXPECT_FALSE(openSessionId(wrongKey, v.random, v.hello, sid).ok());
  auto random = v.random;
  // The key is not derived again, so the failure comes from opening under another random.
  random[31] ^= 1;  // the nonce
  EXPECT_FALSE(openSessionId(key, random, v.hello, sid).ok());
  // A low-order peer key gives no key at all.
  EXPECT_FALSE(deriveAuthKey(v.clientPrivate, key32{}, v.random).ok());
}

TEST(RealityAuth, ShortIdsAndPublicKeyTexts) {
  struct row {
    const char* text;
    bool ok;
  } ids[] = {
      {"", true},     {"ab", true}, {"0123456789abcdef", true}, {"0123456789abcdef00", false},
      {"abc", false}, {"zz", false}};
  // Up to 16 hex digits are taken, in pairs. The empty text is valid, while 18 digits would make
  // nine bytes for an eight-byte id.
  for (const auto& r : ids) EXPECT_EQ(parseShortId(r.text).ok(), r.ok) << r.text;
  // A shorter id fills from the left and is padded with zeros.
  EXPECT_EQ(*parseShortId("ab"), (std::array<uint8_t, 8>{0xab, 0, 0, 0, 0, 0, 0, 0}));

  const char* badKeys[] = {
      "VxR2nRFr92Q2rnS8eT0sMK0ZA8WaxSc4BcfiaYtBDDY=",  // padded
      "VxR2nRFr92Q2rnS8eT0sMK0ZA8WaxSc4BcfiaYtBDD",    // short
      "VxR2nRFr92Q2rnS8eT0sMK0ZA8WaxSc4BcfiaYtBDD+",   // standard alphabet
      "VxR2nRFr92Q2rnS8eT0sMK0ZA8WaxSc4BcfiaYtBDDZ",   // stray bits in the last character
  };
  // 43 characters carry 258 bits for a 256-bit key, so the last two bits must be zero. Y is 24
  // (011000) and passes, Z is 25 (011001) and does not.
  for (const char* k : badKeys) EXPECT_FALSE(parsePublicKey(k).ok()) << k;
}

}  // namespace
}  // namespace tessaline::proxy::reality
