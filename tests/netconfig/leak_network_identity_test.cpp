/*
 * Covers the helpers that decide whether a recorded network is still the current one and whether
 * an error means that an interface is gone. Identities are compared as normalized GUID texts, and
 * a blank one settles nothing. Errors are recognised by their Windows code at any depth of
 * wrapping, not by their wording. The strict parser for braced GUIDs is checked against the
 * printer, whose output it must accept.
 */
#include "vpn/client/cmd/tessaline/netconfig/leak_network_identity.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "fake_network.h"

namespace {

using namespace tessaline;

TEST(NetworkIdentity, GuidTextsAndTheirComparison) {
  EXPECT_EQ(normalizedNetworkGUID(win::GUID{}), "");
  win::GUID g{};
  g.Data1 = 0x6C5E2D1A;
  g.Data2 = 0x0B7F;
  g.Data3 = 0x4C3E;
  const uint8_t tail[8] = {0x9A, 0x55, 0x2F, 0x6D, 0x8E, 0x1B, 0x4C, 0x70};
  std::copy(tail, tail + 8, g.Data4);
  EXPECT_EQ(normalizedNetworkGUID(g), "{6c5e2d1a-0b7f-4c3e-9a55-2f6d8e1b4c70}");

  // A missing identity proves neither one network nor another.
  struct tc {
    const char* recorded;
    const char* current;
    bool same, other;
  };
  // The two predicates are not opposites: with a blank on either side both are false, so a caller
  // must not take "not the same" for "another network".
  const tc cases[] = {
      {"{6C5E2D1A-0B7F-4C3E-9A55-2F6D8E1B4C70}", " {6c5e2d1a-0b7f-4c3e-9a55-2f6d8e1b4c70}\t", true,
       false},
      {"{aa}", "{ab}", false, true},
      {"", "", false, false},
      {"  ", " ", false, false},
      {"{aa}", "", false, false},
      {" ", "{aa}", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sameProvenNetwork(c.recorded, c.current), c.same) << c.recorded << " / " << c.current;
    EXPECT_EQ(otherProvenNetwork(c.recorded, c.current), c.other)
        << c.recorded << " / " << c.current;
  }
}

TEST(NetworkIdentity, MissingInterfaceErrorsAnywhereInTheChain) {
  struct tc {
    base::Error err;
    bool missing;
  };
  // Three codes count as a missing interface, also when wrapped with %w or joined to another
  // error. The message text without a code does not count, nor does access denied.
  const tc cases[] = {
      {base::winError(win::ERROR_FILE_NOT_FOUND), true},
      {base::winError(win::ERROR_NOT_FOUND), true},
      {base::winError(win::ERROR_INVALID_PARAMETER), true},
      {base::errorf("read interface 7: %w", base::winError(win::ERROR_NOT_FOUND)), true},
      {base::join(base::newError("other"), base::winError(win::ERROR_FILE_NOT_FOUND)), true},
      {base::winError(win::ERROR_ACCESS_DENIED), false},
      {base::newError("The system cannot find the file specified."), false},
      {base::Error(), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(isScopedLeakMissingInterfaceError(c.err), c.missing)
        << (c.err ? c.err.message() : "<nil>");
}

TEST(NetworkIdentity, BracedGUIDTextParsesBack) {
  win::GUID g{};
  // Values with leading zeros, such as 0x0123abcd and 0x0a0b, show that the printer pads each
  // group to its full width.
  g.Data1 = 0x0123abcd;
  g.Data2 = 0x4e5f;
  g.Data3 = 0x0a0b;
  const uint8_t tail[8] = {0xde, 0xad, 0xbe, 0xef, 0x00, 0x01, 0x02, 0xff};
  for (int i = 0; i < 8; ++i) g.Data4[i] = tail[i];
  for (bool upper : {false, true}) {
    win::GUID back{};
    ASSERT_TRUE(parseBracedGUID(guidText(g, upper), back)) << guidText(g, upper);
    EXPECT_TRUE(back == g);
  }
  // Unlike guidValue::fromText, this parser demands the braces and does not trim blanks. Misplaced
  // dashes, a letter that is no hex digit and an extra digit are refused too.
  const char* bad[] = {"",
                       "0123abcd-4e5f-0a0b-dead-beef000102ff",
                       "{0123abcd-4e5f-0a0b-dead-beef000102ff",
                       "{0123abcd-4e5f-0a0b-deadbeef-000102ff}",
                       "{0123abcg-4e5f-0a0b-dead-beef000102ff}",
                       " {0123abcd-4e5f-0a0b-dead-beef000102ff}",
                       "{0123abcd-4e5f-0a0b-dead-beef000102ff0}"};
  for (const char* text : bad) {
    // Starts from a known value, so a failed parse that cleared the output would be noticed.
    win::GUID out = g;
    EXPECT_FALSE(parseBracedGUID(text, out)) << text;
    EXPECT_TRUE(out == g) << "left alone on failure";
  }
}

}  // namespace
