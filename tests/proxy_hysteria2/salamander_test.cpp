#include "platform/proxy/hysteria2/salamander.h"

#include <gtest/gtest.h>

#include <array>
#include <numeric>

#include "base/hex.h"

namespace tessaline::proxy::hysteria2 {
namespace {

std::vector<uint8_t> samplePacket() {
  std::vector<uint8_t> p{0xc3, 0, 0, 0, 1};
  for (int i = 0; i < 40; ++i) p.push_back(static_cast<uint8_t>(i));
  return p;
}

// Expected bytes from Python: salt + packet XOR hashlib.blake2b(password +
// salt, digest_size=32), the key repeated.
TEST(Salamander, MatchesAnIndependentBlake2b256) {
  auto s = salamander::make("hunter2-salamander");
  ASSERT_TRUE(s.ok());
  std::array<uint8_t, 8> salt{1, 2, 3, 4, 5, 6, 7, 8};
  auto out = s->obfuscateWithSalt(samplePacket(), salt);
  EXPECT_EQ(base::hexEncode(out),
            "0102030405060708a3bd461ada8bb466bc04f217ded1446ef2bb6411544a7e2014512cb478cbc21a7ba1"
            "5b04c4ab94469c24d237fe");
  auto back = s->deobfuscate(out);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, samplePacket());
}

TEST(Salamander, SaltsDifferAndOtherPasswordsGetNoQuicBack) {
  auto s = salamander::make("pw");
  auto other = salamander::make("pw2");
  ASSERT_TRUE(s.ok() && other.ok());
  auto a = s->obfuscate(samplePacket());
  auto b = s->obfuscate(samplePacket());
  EXPECT_NE(a, b);
  EXPECT_EQ(*s->deobfuscate(b), samplePacket());
  EXPECT_NE(*other->deobfuscate(a), samplePacket());
  // The long-header bit of the first QUIC byte never shows in the clear.
  EXPECT_NE(std::vector<uint8_t>(a.begin() + 8, a.end()), samplePacket());
}

TEST(Salamander, ShortPacketsAndEmptyPasswordsAreRefused) {
  auto s = salamander::make("pw");
  ASSERT_TRUE(s.ok());
  EXPECT_FALSE(s->deobfuscate(std::vector<uint8_t>(8, 0)).has_value());
  EXPECT_FALSE(s->deobfuscate({}).has_value());
  EXPECT_TRUE(s->deobfuscate(std::vector<uint8_t>(9, 0)).has_value());
  EXPECT_FALSE(salamander::make("").ok());
}

// The packet path's in-place forms against the copying ones, at sizes on
// either side of whole key lengths, where a block loop and its tail meet.
TEST(Salamander, InPlaceFormsAgreeWithTheCopyingOnes) {
  auto s = salamander::make("in-place");
  ASSERT_TRUE(s.ok());
  for (size_t size : {1u, 31u, 32u, 33u, 64u, 65u, 1252u}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> packet(size);
    std::iota(packet.begin(), packet.end(), uint8_t{7});
    std::vector<uint8_t> wire(salamanderSaltLength + size);
    std::copy(packet.begin(), packet.end(), wire.begin() + salamanderSaltLength);
    s->seal(wire);
    std::span<const uint8_t, salamanderSaltLength> salt(wire.data(), salamanderSaltLength);
    EXPECT_EQ(wire, s->obfuscateWithSalt(packet, salt));
    std::span<uint8_t> opened = s->open(wire);
    EXPECT_EQ(std::vector<uint8_t>(opened.begin(), opened.end()), packet);
  }
  std::vector<uint8_t> saltOnly(salamanderSaltLength, 1);
  EXPECT_TRUE(s->open(saltOnly).empty());
}

}  // namespace
}  // namespace tessaline::proxy::hysteria2
