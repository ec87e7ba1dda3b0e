#include "base/hex.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Hex, EncodesLowerCaseAndDecodesEitherCase) {
  const std::vector<uint8_t> bytes = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(hexEncode(bytes), "000fa5ff");
  EXPECT_EQ(hexEncode(std::string_view("\x01\xfe", 2)), "01fe");
  EXPECT_EQ(hexEncode(std::span<const uint8_t>()), "");
  for (const char* text : {"000fa5ff", "000FA5FF", "000fA5Ff"}) {
    auto back = hexDecode(text);
    ASSERT_TRUE(back.ok()) << text;
    EXPECT_EQ(*back, bytes) << text;
  }
  auto empty = hexDecode("");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

TEST(Hex, BadTextIsAnError) {
  for (const char* text : {"abc", "0g", "zz", " 0a", "0a ", "0x0a"}) {
    EXPECT_FALSE(hexDecode(text).ok()) << text;
  }
}

TEST(Hex, Sha256OfKnownInputs) {
  EXPECT_EQ(sha256Hex(std::string_view("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256Hex(std::string_view()),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const std::vector<uint8_t> abc = {'a', 'b', 'c'};
  EXPECT_EQ(sha256Hex(abc), sha256Hex(std::string_view("abc")));
}

}  // namespace
}  // namespace base
