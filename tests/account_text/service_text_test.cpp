// Service texts reach the windows as one bounded plain line.
#include <gtest/gtest.h>

#include <string>

#include "vpn/client/cmd/tessaline/dialogs/service_text.h"

namespace tessaline {
namespace {

TEST(ServiceTextLine, OneCleanLine) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"line breaks and tabs", "первая\r\nвторая\tтретья", "первая вторая третья"},
      {"runs of blanks", "  a \n\n  b  ", "a b"},
      {"controls dropped",
       std::string("a\0b\x07"
                   "c\x1b[31m",
                   10),
       "abc[31m"},
      {"C1 controls",
       "a\xc2\x9b"
       "b\xc2\x85"
       "c",
       "ab c"},
      {"direction override", "file\u202Egpj.exe", "filegpj.exe"},
      {"isolates and marks", "\u2067x\u2069\u200Fy\uFEFF", "xy"},
      {"not UTF-8",
       "a\xff"
       "b",
       "a\uFFFDb"},
      {"kept as is", "Скидка: −10% · ₽ 🙂", "Скидка: −10% · ₽ 🙂"},
      {"non-breaking space kept", "10\u00A0000", "10\u00A0000"},
  };
  for (const Case& c : cases) EXPECT_EQ(serviceTextLine(c.in), c.want) << c.name;
}

TEST(ServiceTextLine, BoundedByCodePoints) {
  std::string huge;
  for (int i = 0; i < 16384; ++i) huge += "я";
  std::string line = serviceTextLine(huge);
  EXPECT_EQ(codePointCount(line), kServiceTextLimit);
  EXPECT_TRUE(line.ends_with("…"));
  EXPECT_EQ(line.substr(0, 4), "яя");

  EXPECT_EQ(serviceTextLine("abcdef", 4), "abc…");
  EXPECT_EQ(serviceTextLine("abcd", 4), "abcd");
  // A cut after a space leaves no blank before the ellipsis.
  EXPECT_EQ(serviceTextLine("ab cdef", 4), "ab…");
}

TEST(ServiceTextLine, CountsCodePoints) {
  EXPECT_EQ(codePointCount(""), 0u);
  EXPECT_EQ(codePointCount("пароль12"), 8u);
  EXPECT_EQ(codePointCount("\xff\xfe"), 2u);
}

}  // namespace
}  // namespace tessaline
