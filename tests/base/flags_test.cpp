#include "base/flags.h"

#include <gtest/gtest.h>

namespace base {
namespace {

struct Parsed {
  std::string text;
  int64_t i = 0;
  uint64_t u = 0;
  FlagSet::Outcome outcome;
  std::string error;
  std::vector<std::string> rest;
};

Parsed parse(std::vector<std::string> args) {
  Parsed p;
  FlagSet fs("prog");
  fs.addString("status", &p.text, "internal: status");
  fs.addInt64("limit-ms", &p.i, "internal: limit");
  fs.addUint64("parent-pid", &p.u, "internal: pid");
  p.outcome = fs.parse(args);
  p.error = fs.errorText();
  p.rest = fs.rest();
  return p;
}

TEST(Flags, GoSingleDashRules) {
  auto p =
      parse({"-status", "a b", "--limit-ms=-5", "-parent-pid", "0x10", "tail", "-status", "x"});
  EXPECT_EQ(p.outcome, FlagSet::Outcome::ok);
  EXPECT_EQ(p.text, "a b");
  EXPECT_EQ(p.i, -5);
  EXPECT_EQ(p.u, 16u);
  EXPECT_EQ(p.rest, (std::vector<std::string>{"tail", "-status", "x"}));

  auto dd = parse({"--", "-status", "x"});
  EXPECT_EQ(dd.outcome, FlagSet::Outcome::ok);
  EXPECT_EQ(dd.text, "");
  EXPECT_EQ(dd.rest.size(), 2u);

  EXPECT_EQ(parse({"-status="}).text, "");
  EXPECT_EQ(parse({"-status", " "}).text, " ");
}

TEST(Flags, ErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome outcome;
    std::string error;
  };
  const Case cases[] = {
      {{"-nope"}, FlagSet::Outcome::error, "flag provided but not defined: -nope"},
      {{"-parent-pid", "-1"},
       FlagSet::Outcome::error,
       "invalid value \"-1\" for flag -parent-pid: parse error"},
      {{"-limit-ms", "12x"},
       FlagSet::Outcome::error,
       "invalid value \"12x\" for flag -limit-ms: parse error"},
      {{"-limit-ms", "99999999999999999999"},
       FlagSet::Outcome::error,
       "invalid value \"99999999999999999999\" for flag -limit-ms: value out of range"},
      {{"-limit-ms", "-9223372036854775809"},
       FlagSet::Outcome::error,
       "invalid value \"-9223372036854775809\" for flag -limit-ms: value out of range"},
      {{"-parent-pid", "0x10000000000000000"},
       FlagSet::Outcome::error,
       "invalid value \"0x10000000000000000\" for flag -parent-pid: value out of range"},
      {{"-status"}, FlagSet::Outcome::error, "flag needs an argument: -status"},
      {{"---status", "x"}, FlagSet::Outcome::error, "bad flag syntax: ---status"},
      {{"-h"}, FlagSet::Outcome::help, ""},
      {{"--help"}, FlagSet::Outcome::help, ""},
  };
  for (const auto& c : cases) {
    auto p = parse(c.args);
    EXPECT_EQ(p.outcome, c.outcome) << c.args[0];
    EXPECT_EQ(p.error, c.error);
  }
}

TEST(Flags, UsageListsFlagsSorted) {
  std::string s;
  FlagSet fs("prog");
  fs.addString("b-flag", &s, "internal: b");
  fs.addString("a-flag", &s, "internal: a");
  EXPECT_EQ(
      fs.usage(),
      "Usage of prog:\n  -a-flag string\n    \tinternal: a\n  -b-flag string\n    \tinternal: b\n");
}

}  // namespace
}  // namespace base
