#include "base/utf16.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Utf16, RoundTrip) {
  const std::string cases[] = {"", "plain", "Привет, мир", "€ sign", "😀 face", "a\U0010FFFFz"};
  for (const auto& s : cases) {
    auto w = toUtf16(s);
    ASSERT_TRUE(w.ok()) << s << ": " << w.error().message();
    EXPECT_EQ(fromUtf16(*w), s);
  }
  auto w = toUtf16("😀");
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(*w, (std::u16string{char16_t(0xD83D), char16_t(0xDE00)}));
}

TEST(Utf16, InvalidInputFails) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"ab\xff", "invalid UTF-8 at byte 2"},
      {"\xc3", "invalid UTF-8 at byte 0"},              // truncated
      {"\xc0\xaf", "invalid UTF-8 at byte 0"},          // overlong '/'
      {"x\xed\xa0\x80", "invalid UTF-8 at byte 1"},     // encoded surrogate
      {"\xf4\x90\x80\x80", "invalid UTF-8 at byte 0"},  // past U+10FFFF
      {"\x80", "invalid UTF-8 at byte 0"},
      {std::string("a\0b", 3), "embedded NUL at byte 1"},
  };
  for (const auto& c : cases) {
    auto r = toUtf16(c.in);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST(Utf16, UnpairedSurrogatesBecomeReplacement) {
  EXPECT_EQ(fromUtf16(std::u16string{char16_t(0xD800), u'a'}),
            "\xEF\xBF\xBD"
            "a");
  EXPECT_EQ(fromUtf16(std::u16string{u'a', char16_t(0xDC00)}), "a\xEF\xBF\xBD");
  EXPECT_EQ(fromUtf16(std::u16string{char16_t(0xDE00), char16_t(0xD83D)}),
            "\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace base
