#include "base/strings.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Strings, TrimSpaceTable) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  up: a b  \r\n", "up: a b"},
      {"\u00a0\u3000x\u2003\u0085", "x"},
      {"\u2028y\u2029\u202f\u205f\u1680", "y"},
      {"a\u00a0b", "a\u00a0b"},
      {"\u200bz", "\u200bz"},  // zero-width space is not white space
      {" \xff ", "\xff"},      // stray bytes stay
      {"\xc2 ", "\xc2"},       // a cut sequence is not a space
      {"Привет ", "Привет"},
  };
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.want) << c.in;
}

TEST(Strings, ToLowerASCIIKeepsEveryOtherByte) {
  EXPECT_EQ(toLowerASCII("Content-TYPE: X1"), "content-type: x1");
  EXPECT_EQ(toLowerASCII("\u0130\u0420\xff@[`{"), "\u0130\u0420\xff@[`{");
  EXPECT_EQ(toLowerASCII(""), "");
}

TEST(Strings, JoinStringsAsGoDoes) {
  EXPECT_EQ(joinStrings({}, ","), "");
  EXPECT_EQ(joinStrings({"a"}, ","), "a");
  EXPECT_EQ(joinStrings({"a", "", "b"}, ", "), "a, , b");
  EXPECT_EQ(joinStrings({"", ""}, "\n"), "\n");
}

}  // namespace
}  // namespace base
