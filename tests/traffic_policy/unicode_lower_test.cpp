#include "vpn/client/cmd/tessaline/common/unicode_lower.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace tessaline {
namespace {

TEST(LowerUnicode, SimpleMappingsAsGoLowerCases) {
  const std::pair<std::string, std::string> cases[] = {
      {"ABC-xyz", "abc-xyz"},
      {"ÀÉÎÕÜ", "àéîõü"},
      {"ПРИВЕТ Ёж", "привет ёж"},
      {"ΩΣ", "ωσ"},
      {"\u0130", "i"},               // dotted capital I: one letter, no combining dot
      {"\u212A\u2126", "k\u03c9"},   // Kelvin and Ohm signs
      {"\u01C5", "\u01C6"},          // title-case digraph
      {"\U00010400", "\U00010428"},  // Deseret
      {"a\xff"
       "b",
       "a\uFFFD"
       "b"},  // not UTF-8
      {"ß日本", "ß日本"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(lowerUnicode(in), want) << in;
}

}  // namespace
}  // namespace tessaline
