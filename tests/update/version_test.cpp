// Version precedence and the update platform.
#include <gtest/gtest.h>

#include "vpn/client/cmd/tessaline/update/update_version.h"

namespace tessaline {
namespace {

TEST(UpdateVersion, PlatformOfChannel) {
  EXPECT_EQ(updatePlatformFor("stable"), "windows");
  EXPECT_EQ(updatePlatformFor(" Beta \t"), "windows-beta");
  EXPECT_EQ(updatePlatformFor("BETA"), "windows-beta");
  EXPECT_EQ(updatePlatformFor("beta2"), "windows");
  EXPECT_EQ(updatePlatformFor(""), "windows");
}

TEST(UpdateVersion, Parsing) {
  struct row {
    const char* text;
    bool valid;
  } rows[] = {
      {"1.4.84", true},      {" v1.4.84 ", true}, {"V1.4.84", false},
      {"1.5", false},        {"1.4.84.1", false}, {"1.4.84+build.5", false},
      {"1.-4.84", false},    {"1.4.-1", false},   {"+1.4.84", true},
      {"1.4.84-", true},     {"", false},         {"1..4", false},
      {"01.004.0084", true}, {"+-1.4.84", false}, {"99999999999999999999.0.0", false},
  };
  for (const auto& r : rows) EXPECT_EQ(parseSemanticVersion(r.text).valid, r.valid) << r.text;
  auto v = parseSemanticVersion("1.5.0-rc..1");
  ASSERT_TRUE(v.valid);
  EXPECT_EQ(v.prerelease, (std::vector<std::string>{"rc", "", "1"}));
}

TEST(UpdateVersion, Precedence) {
  // Each ranks strictly below the next.
  const char* ordered[] = {"1.4.9",         "1.4.10",           "1.4.84",     "1.5.0-alpha",
                           "1.5.0-alpha.1", "1.5.0-alpha.beta", "1.5.0-beta", "1.5.0-beta.2",
                           "1.5.0-beta.11", "1.5.0-rc.1",       "1.5.0",      "2.0.0"};
  for (size_t i = 0; i + 1 < std::size(ordered); ++i) {
    EXPECT_TRUE(versionLess(ordered[i], ordered[i + 1])) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_FALSE(versionLess(ordered[i + 1], ordered[i])) << ordered[i + 1];
  }
  struct pair {
    const char* a;
    const char* b;
  } neither[] = {{"v1.4.84", "1.4.84"}, {"1.4.84-", "1.4.84"}, {"1.5.0-01", "1.5.0-1"},
                 {"", "1.0.0"},         {"V1.4.84", "9.0.0"},  {"1.0.0", "1.0"}};
  for (const auto& p : neither) {
    EXPECT_FALSE(versionLess(p.a, p.b)) << p.a << " vs " << p.b;
    EXPECT_FALSE(versionLess(p.b, p.a)) << p.b << " vs " << p.a;
  }
  // Digits beyond 64 bits read as text, which ranks above any number.
  EXPECT_TRUE(versionLess("1.0.0-99", "1.0.0-99999999999999999999"));
}

}  // namespace
}  // namespace tessaline
