#include "base/format.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace std::chrono_literals;

namespace base {
namespace {

TEST(Format, VerbsTable) {
  struct Case {
    std::string got, want;
  };
  std::vector<std::string> list = {"a", "b c"};
  Error err = newError("boom");
  const Case cases[] = {
      {sprintf("%s=%d", "k", 42), "k=42"},
      {sprintf("%v", -7), "-7"},
      {sprintf("%x", 255u), "ff"},
      {sprintf("%X", 255), "FF"},
      {sprintf("%x", std::string("\x01\xff")), "01ff"},
      {sprintf("%t %v", true, false), "true false"},
      {sprintf("%q", "say \"hi\"\n\\"), "\"say \\\"hi\\\"\\n\\\\\""},
      {sprintf("%q", "привет\x01\x7f"), "\"привет\\x01\\x7f\""},
      {sprintf("%q", std::string("\xff")), "\"\\xff\""},
      {sprintf("%q", "\u2028"), "\"\\u2028\""},
      {sprintf("%v", list), "[a b c]"},
      {sprintf("%q", list), "[\"a\" \"b c\"]"},
      {sprintf("%v", err), "boom"},
      {sprintf("%v", Error()), "<nil>"},
      {sprintf("%05d|%-4s|%4s", 42, "ab", "cd"), "00042|ab  |  cd"},
      {sprintf("%.2f %.1f", 3.14159, 2.0), "3.14 2.0"},
      {sprintf("%v %v %v", 1.5, 1000000.0, 999999.5), "1.5 1e+06 999999.5"},
      {sprintf("%v %g", 123456789.0, 0.00001), "1.23456789e+08 1e-05"},
      {sprintf("%q", "a\u00a0b\u2003c"), "\"a\\u00a0b\\u2003c\""},
      {sprintf("%d%%", 50), "50%"},
      {sprintf("%d"), "%!d(MISSING)"},
      {sprintf("%d", 1, 2), "1%!(EXTRA int=2)"},
      {sprintf("%T %T", 1, "x"), "int string"},
      {sprintf("%.3s", "абвгд"), "абв"},
      {sprintf("%v", std::vector<uint8_t>{1, 2}), "[1 2]"},
      {sprintf("%x", std::vector<uint8_t>{0xab, 0x01}), "ab01"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Format, Durations) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  };
  const Case cases[] = {
      {0s, "0s"},          {5s, "5s"},           {60s, "1m0s"},       {250ms, "250ms"},
      {1500ms, "1.5s"},    {90min, "1h30m0s"},   {3723s, "1h2m3s"},   {1ns, "1ns"},
      {1500ns, "1.5µs"},   {-2s, "-2s"},         {100ms, "100ms"},    {61s + 500ms, "1m1.5s"},
      {std::chrono::nanoseconds(2500001), "2.500001ms"},
  };
  for (const auto& c : cases) EXPECT_EQ(durationString(c.d), c.want) << c.d.count();
  EXPECT_EQ(sprintf("wait %v then %s", 20s, 300ms), "wait 20s then 300ms");
}

TEST(Errors, WrapKeepsCauseAndIdentity) {
  static const Error errSentinel = newError("очистка VPN-туннеля не завершена");
  Error inner = errorf("remove route: %w", errSentinel);
  Error outer = wrap("teardown", inner);
  EXPECT_EQ(outer.message(), "teardown: remove route: очистка VPN-туннеля не завершена");
  EXPECT_TRUE(is(outer, errSentinel));
  EXPECT_TRUE(is(outer, inner));
  EXPECT_FALSE(is(outer, newError("очистка VPN-туннеля не завершена")));
  // %v keeps only the text.
  EXPECT_FALSE(is(errorf("x: %v", errSentinel), errSentinel));
}

TEST(Errors, JoinTextAndMembers) {
  Error a = newError("first"), b = newError("second");
  Error j = join(a, Error(), b);
  EXPECT_EQ(j.message(), "first\nsecond");
  EXPECT_TRUE(is(j, a));
  EXPECT_TRUE(is(j, b));
  EXPECT_TRUE(join(Error(), Error()).isNil());
  Error twoW = errorf("%w; %w", a, b);
  EXPECT_TRUE(is(twoW, a) && is(twoW, b));
}

TEST(Errors, WindowsCodesCompareByValue) {
  Error e = errorf("create route: %w", winError(5010));
  EXPECT_TRUE(is(e, winError(5010)));
  EXPECT_FALSE(is(e, winError(2)));
  EXPECT_EQ(winErrorCode(e), 5010u);
  EXPECT_EQ(e.message(), "create route: The object already exists.");
  EXPECT_EQ(winErrorCode(newError("x")), std::nullopt);
}

TEST(Errors, ResultCarriesValueOrError) {
  Result<int> good = 3;
  Result<int> bad = newError("nope");
  EXPECT_TRUE(good.ok());
  EXPECT_EQ(*good, 3);
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "nope");
  EXPECT_EQ(bad.valueOr(9), 9);
}

}  // namespace
}  // namespace base
