#include "platform/wg/crypto.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wg {
namespace {

std::vector<uint8_t> hex(std::string_view h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(uint8_t(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}
Key key(std::string_view h) {
  Key k{};
  auto v = hex(h);
  std::copy(v.begin(), v.end(), k.begin());
  return k;
}

TEST(Crypto, KnownAnswers) {
  std::string abc = "abc";
  EXPECT_EQ(toHex(hash({Bytes(reinterpret_cast<const uint8_t*>(abc.data()), 3)})),
            "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");

  Key alice = key("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  Key bob = key("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  EXPECT_EQ(toHex(publicKey(alice)),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(toHex(publicKey(bob)),
            "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  Key shared;
  ASSERT_TRUE(dh(shared, alice, publicKey(bob)));
  EXPECT_EQ(toHex(shared), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");

  Key hk = key("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  auto n = hex("000000090000004a0000000031415927");
  EXPECT_EQ(toHex(hchacha20(hk, n.data())),
            "82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc");

  // BLAKE2s-256 of nothing.
  EXPECT_EQ(toHex(hash({})), "69217a3079908094e11121d042354a7c1f55b6482ca1a51e1b250dfd1ed0eef9");
}

TEST(Crypto, LowOrderPointRefused) {
  Key zero{};
  Key out;
  EXPECT_FALSE(dh(out, generatePrivateKey(), zero));
  EXPECT_TRUE(isZero(out));
}

TEST(Crypto, AeadRoundTripAndTamper) {
  Key k = generatePrivateKey();
  std::vector<uint8_t> plain(100, 7), sealed(116), opened(100);
  uint8_t ad[4] = {1, 2, 3, 4};
  ASSERT_TRUE(threadAead().seal(k, 42, plain, Bytes(ad, 4), sealed.data()));
  ASSERT_TRUE(threadAead().open(k, 42, sealed, Bytes(ad, 4), opened.data()));
  EXPECT_EQ(opened, plain);
  struct Case {
    const char* name;
    uint64_t counter;
    size_t flip;
    bool adChanged;
  } cases[] = {{"other counter", 43, SIZE_MAX, false},
               {"flipped ciphertext", 42, 5, false},
               {"flipped tag", 42, 110, false},
               {"other data", 42, SIZE_MAX, true}};
  for (auto& c : cases) {
    auto s = sealed;
    if (c.flip != SIZE_MAX) s[c.flip] ^= 1;
    uint8_t ad2[4] = {1, 2, 3, uint8_t(c.adChanged ? 5 : 4)};
    EXPECT_FALSE(threadAead().open(k, c.counter, s, Bytes(ad2, 4), opened.data())) << c.name;
  }
  // Sealing in place gives the same bytes.
  std::vector<uint8_t> inplace(116);
  std::copy(plain.begin(), plain.end(), inplace.begin());
  ASSERT_TRUE(threadAead().seal(k, 42, Bytes(inplace.data(), 100), Bytes(ad, 4), inplace.data()));
  EXPECT_EQ(inplace, sealed);

  uint8_t nonce[24];
  randomBytes(MutBytes(nonce, 24));
  std::vector<uint8_t> xs(116);
  ASSERT_TRUE(xseal(k, nonce, plain, Bytes(), xs.data()));
  ASSERT_TRUE(xopen(k, nonce, xs, Bytes(), opened.data()));
  nonce[3] ^= 1;
  EXPECT_FALSE(xopen(k, nonce, xs, Bytes(), opened.data()));
}

TEST(Crypto, KeyTexts) {
  Key k = generatePrivateKey();
  auto h = keyFromHex(toHex(k));
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(*h, k);
  auto b = keyFromBase64(toBase64(k));
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(*b, k);
  for (const char* bad :
       {"", "00", "zz00000000000000000000000000000000000000000000000000000000000000"})
    EXPECT_FALSE(keyFromHex(bad).ok()) << bad;
}

}  // namespace
}  // namespace wg
