#include "platform/wg/obfuscation.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/wg/noise.h"

namespace wg {
namespace {

TEST(Obfuscation, HeaderRanges) {
  struct Case {
    const char* text;
    bool ok;
    uint32_t lo, hi;
  } cases[] = {{"5", true, 5, 5},
               {"100-200", true, 100, 200},
               {"4294967295", true, 0xFFFFFFFF, 0xFFFFFFFF},
               {"4294967296", false, 0, 0},
               {"200-100", false, 0, 0},
               {"1-", false, 0, 0},
               {"-1", false, 0, 0},
               {"abc", false, 0, 0},
               {"1 - 2", false, 0, 0}};
  for (auto& c : cases) {
    auto r = parseHeaderRange(c.text);
    ASSERT_EQ(r.ok(), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(r->lo, c.lo) << c.text;
    EXPECT_EQ(r->hi, c.hi) << c.text;
    for (int k = 0; k < 50; k++) EXPECT_TRUE(r->contains(r->draw())) << c.text;
  }
}

TEST(Obfuscation, SignatureLanguage) {
  struct Case {
    const char* text;
    bool ok;
    size_t size;
  } cases[] = {
      {"<b 0xdeadbeef>", true, 4},
      {"<b 0xc0ffee><r 10><rc 5><rd 3><t><c>", true, 3 + 10 + 5 + 3 + 4 + 4},
      {"<r 8192>", true, 8192},
      {"<r 8193>", false, 0},
      {"<b 0xabc>", false, 0},
      {"<b deadbeef>", false, 0},
      {"<b 0xzz>", false, 0},
      {"<r>", false, 0},
      {"<r 0>", false, 0},
      {"<r -1>", false, 0},
      {"<x 1>", false, 0},
      {"<t 1>", false, 0},
      {"<b 0x01", false, 0},
      {"junk<b 0x01>", false, 0},
      {"<b 0x01> <b 0x02>", false, 0},
  };
  for (auto& c : cases) {
    auto s = parseSignature(c.text);
    ASSERT_EQ(s.ok(), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_NE(s.error().message().find("invalid signature"), std::string::npos);
      continue;
    }
    std::vector<uint8_t> out;
    s->render(out, 7);
    EXPECT_EQ(out.size(), c.size) << c.text;
  }
  auto s = parseSignature("<b 0x0102><rd 6><rc 4><c>");
  ASSERT_TRUE(s.ok());
  std::vector<uint8_t> out;
  s->render(out, 0x01020304);
  ASSERT_EQ(out.size(), 16u);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[1], 2);
  for (int k = 2; k < 8; k++) EXPECT_TRUE(out[k] >= '0' && out[k] <= '9');
  for (int k = 8; k < 12; k++) EXPECT_TRUE(std::isalpha(out[k]));
  EXPECT_EQ(std::vector<uint8_t>(out.begin() + 12, out.end()), (std::vector<uint8_t>{1, 2, 3, 4}));
}

TEST(Obfuscation, ValidateAndClassify) {
  Obfuscation plain;
  EXPECT_TRUE(plain.plain());
  EXPECT_FALSE(plain.validate());

  Obfuscation o;
  o.s = {15, 22, 7, 9};
  o.h = {HeaderRange{100, 199}, HeaderRange{200, 299}, HeaderRange{300, 300},
         HeaderRange{400, 4000}};
  EXPECT_FALSE(o.validate());
  EXPECT_FALSE(o.plain());
  struct Case {
    size_t pad, size;
    uint32_t type;
    int kind;
  } cases[] = {{15, kInitiationSize, 150, kInitiation},
               {22, kResponseSize, 299, kResponse},
               {7, kCookieSize, 300, kCookieReply},
               {9, 100, 4000, kTransport},
               {9, kTransportMinSize, 400, kTransport},
               {15, kInitiationSize, 1, -1},         // plain type value
               {14, kInitiationSize, 150, -1},       // wrong padding
               {9, kTransportMinSize - 1, 400, -1},  // too short
               {9, 100, 4001, -1}};
  for (auto& c : cases) {
    std::vector<uint8_t> d(c.pad + c.size, 0xEE);
    putU32(d.data() + c.pad, c.type);
    size_t off = 0;
    EXPECT_EQ(o.classify(d.data(), d.size(), off), c.kind) << c.type << "/" << c.size;
    if (c.kind >= 0) {
      EXPECT_EQ(off, c.pad);
    }
  }

  Obfuscation overlap;
  overlap.h[0] = HeaderRange{1, 10};
  EXPECT_TRUE(overlap.validate());  // takes in 2, 3 and 4
  Obfuscation junk;
  junk.jc = 3;
  junk.jmin = 50;
  junk.jmax = 10;
  EXPECT_TRUE(junk.validate());
  junk.jmax = 100;
  EXPECT_FALSE(junk.validate());
  junk.jc = 1000;
  EXPECT_TRUE(junk.validate());
}

}  // namespace
}  // namespace wg
