/*
 * Pins down how GUID texts are read, printed, compared and ordered. A text either parses to a
 * GUID, after which its spelling no longer matters, or stays an opaque text that can still be
 * compared. The comparison tests run each pair both ways and tie the ordering to equality, and the
 * last test carries the same rule over to the identity of a default route.
 */
#include "vpn/client/cmd/tessaline/common/guid.h"

#include <gtest/gtest.h>

#include "vpn/client/cmd/tessaline/netconfig/default_routes_windows.h"

namespace {

using namespace tessaline;

win::GUID sample() {
  win::GUID g{};
  g.Data1 = 0x6C5E2D1A;
  g.Data2 = 0x0B7F;
  g.Data3 = 0x4C3E;
  // The first two bytes form the fourth group of the text, 9a55, and the other six the fifth.
  const uint8_t tail[8] = {0x9A, 0x55, 0x2F, 0x6D, 0x8E, 0x1B, 0x4C, 0x70};
  std::copy(tail, tail + 8, g.Data4);
  return g;
}

TEST(GuidValue, EveryTextFormReadsAsTheSameGUID) {
  const char* forms[] = {
      "{6c5e2d1a-0b7f-4c3e-9a55-2f6d8e1b4c70}",
      "{6C5E2D1A-0B7F-4C3E-9A55-2F6D8E1B4C70}",
      "6C5E2D1A-0b7f-4C3E-9a55-2F6D8E1B4C70",
      " \t{6c5e2d1a-0b7f-4c3e-9a55-2f6d8e1b4c70}\n",
  };
  for (const char* text : forms) {
    guidValue v = guidValue::fromText(text);
    ASSERT_TRUE(v.guid().has_value()) << text;
    EXPECT_TRUE(*v.guid() == sample()) << text;
    EXPECT_TRUE(v == guidValue(sample())) << text;
    // The output does not depend on the input form: braces are added when absent, and case follows
    // the argument, lower by default.
    EXPECT_EQ(v.text(), "{6c5e2d1a-0b7f-4c3e-9a55-2f6d8e1b4c70}") << text;
    EXPECT_EQ(v.text(true), "{6C5E2D1A-0B7F-4C3E-9A55-2F6D8E1B4C70}") << text;
  }
}

TEST(GuidValue, TextsThatAreNoGUIDStayOpaque) {
  struct tc {
    const char* text;
    bool empty;
    const char* shown;
  };
  // The zero GUID counts as empty, like a blank text. The others each break one rule, such as a
  // digit short, no closing brace, no dashes or the letter g, and are shown unchanged.
  const tc cases[] = {
      {"", true, ""},
      {" \t", true, ""},
      {"{00000000-0000-0000-0000-000000000000}", true, ""},
      {"{Net-A}", false, "{Net-A}"},
      {"{6c5e2d1a-0b7f-4c3e-9a55-2f6d8e1b4c7}", false, "{6c5e2d1a-0b7f-4c3e-9a55-2f6d8e1b4c7}"},
      {"{6c5e2d1a-0b7f-4c3e-9a55-2f6d8e1b4c70", false, "{6c5e2d1a-0b7f-4c3e-9a55-2f6d8e1b4c70"},
      {"6c5e2d1a0b7f4c3e9a552f6d8e1b4c70", false, "6c5e2d1a0b7f4c3e9a552f6d8e1b4c70"},
      {"{6c5e2d1g-0b7f-4c3e-9a55-2f6d8e1b4c70}", false, "{6c5e2d1g-0b7f-4c3e-9a55-2f6d8e1b4c70}"},
  };
  for (const auto& c : cases) {
    guidValue v = guidValue::fromText(c.text);
    EXPECT_FALSE(v.guid().has_value()) << c.text;
    EXPECT_EQ(v.empty(), c.empty) << c.text;
    EXPECT_EQ(v.text(), c.shown) << c.text;
  }
  EXPECT_TRUE(guidValue(win::GUID{}).empty());
}

TEST(GuidValue, SameGUIDIgnoresCaseFormAndBlanksButNotDigits) {
  struct tc {
    const char* a;
    const char* b;
    bool same;
  };
  // Opaque names are compared without regard to case as well, so {NET-a} equals {net-A}. A last
  // digit of 0 against 1 makes two GUIDs differ.
  const tc cases[] = {
      {"{6C5E2D1A-0B7F-4C3E-9A55-2F6D8E1B4C70}", "{6c5e2d1a-0b7f-4c3e-9a55-2f6d8e1b4c70}", true},
      {"{6c5e2d1a-0b7f-4c3e-9a55-2f6d8e1b4c70}", "6c5e2d1a-0b7f-4c3e-9a55-2f6d8e1b4c70 ", true},
      {"{6c5e2d1a-0b7f-4c3e-9a55-2f6d8e1b4c70}", "{6c5e2d1a-0b7f-4c3e-9a55-2f6d8e1b4c71}", false},
      {"{NET-a}", "{net-A}", true},
      {"{net-a}", "{net-b}", false},
      {"", " ", true},
      {"", "{00000000-0000-0000-0000-000000000000}", true},
      {"{net-a}", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sameGUID(c.a, c.b), c.same) << c.a << " / " << c.b;
    // The swapped call shows that the order of the arguments does not matter.
    EXPECT_EQ(sameGUID(c.b, c.a), c.same) << c.b << " / " << c.a;
    guidValue a = guidValue::fromText(c.a), b = guidValue::fromText(c.b);
    // The order agrees with equality: neither sorts before the other exactly when equal.
    EXPECT_EQ(!(a < b) && !(b < a), c.same) << c.a << " / " << c.b;
  }
}

TEST(GuidValue, RouteIdentityReadsTheNetworkAsAGUID) {
  defaultRoute a;
  a.luid = 7;
  a.nextHop = *base::ipAddress::parse("192.0.2.1");
  a.networkGUID = "{6c5e2d1a-0b7f-4c3e-9a55-2f6d8e1b4c70}";
  // Copying the route leaves the network GUID as the one field that can decide the result.
  defaultRoute b = a;
  b.networkGUID = "6C5E2D1A-0B7F-4C3E-9A55-2F6D8E1B4C70";
  EXPECT_TRUE(sameDefaultRouteIdentity(a, b));
  b.networkGUID = "{6c5e2d1a-0b7f-4c3e-9a55-2f6d8e1b4c71}";
  EXPECT_FALSE(sameDefaultRouteIdentity(a, b));
}

}  // namespace
