// The DNS codec against names and answers a hostile server could send.
#include "base/dns_message.h"

#include <gtest/gtest.h>

namespace base::dns {
namespace {

TEST(DnsMessage, QueryCarriesIdFlagsAndQuestion) {
  auto q = buildQuery(0xbeef, "Ab.c.", kTypeAAAA);
  ASSERT_TRUE(q.ok()) << q.error().message();
  std::vector<uint8_t> want = {0xbe, 0xef, 1,   0,   0, 1,   0, 0, 0,  0, 0,
                               0,    2,    'A', 'b', 1, 'c', 0, 0, 28, 0, 1};
  EXPECT_EQ(*q, want);
  for (const std::string& bad :
       std::vector<std::string>{"", ".", "a..b", std::string(64, 'a'), std::string(254, 'a')}) {
    EXPECT_FALSE(buildQuery(1, bad, kTypeA).ok()) << bad;
  }
}

TEST(DnsMessage, NamesRejectLoopsOverrunsAndLength) {
  struct tc {
    const char* what;
    std::vector<uint8_t> msg;
    bool ok;
  };
  std::vector<uint8_t> longName;
  for (int i = 0; i < 5; ++i) {
    longName.push_back(63);
    longName.insert(longName.end(), 63, 'a');
  }
  longName.push_back(0);
  const std::vector<tc> cases = {
      {"plain", {1, 'a', 0}, true},
      {"pointer to itself", {0xc0, 0x00}, false},
      {"pointer past end", {0xc0, 0x10}, false},
      {"cut pointer", {0xc0}, false},
      {"label past end", {5, 'a'}, false},
      {"reserved label bits", {0x40, 0}, false},
      {"longer than 255", longName, false},
  };
  for (const auto& c : cases) {
    size_t pos = 0;
    std::string out;
    EXPECT_EQ(readName(c.msg, pos, out), c.ok) << c.what;
  }
}

TEST(DnsMessage, ResponseMustAnswerOurQuestion) {
  auto q = buildQuery(7, "a.test", kTypeA);
  ASSERT_TRUE(q.ok());
  std::vector<uint8_t> r = *q;
  r[2] |= 0x80;  // response
  r[7] = 1;      // one answer, owner compressed to the question
  r.insert(r.end(), {0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 0, 0, 1});
  header h;
  size_t pos = 0;
  ASSERT_EQ(matchResponse(r, 7, "A.Test.", kTypeA, h, pos), match::ours);
  record rec;
  ASSERT_TRUE(readRecord(r, pos, rec));
  EXPECT_EQ(rec.owner, "a.test");
  EXPECT_EQ(rec.data.size(), 4u);
  EXPECT_EQ(pos, r.size());
  EXPECT_EQ(matchResponse(r, 8, "a.test", kTypeA, h, pos), match::otherQuery);
  EXPECT_EQ(matchResponse(r, 7, "b.test", kTypeA, h, pos), match::otherQuestion);
  EXPECT_EQ(matchResponse(r, 7, "a.test", kTypeAAAA, h, pos), match::otherQuestion);
  EXPECT_EQ(matchResponse(*q, 7, "a.test", kTypeA, h, pos), match::malformed);  // a query
  std::vector<uint8_t> cut(r.begin(), r.end() - 2);
  pos = 0;
  ASSERT_EQ(matchResponse(cut, 7, "a.test", kTypeA, h, pos), match::ours);
  EXPECT_FALSE(readRecord(cut, pos, rec));
}

TEST(DnsMessage, ServerReadsQuestionAndAnswersOrTruncates) {
  auto q = buildQuery(0x1234, "Many.Test", kTypeA);
  ASSERT_TRUE(q.ok());
  question qn;
  ASSERT_TRUE(readQuestion(*q, qn));
  EXPECT_EQ(qn.name, "Many.Test");
  EXPECT_EQ(qn.qtype, kTypeA);
  std::vector<answer> answers;
  for (uint8_t i = 0; i < 40; ++i) answers.push_back({kTypeA, 300, {10, 0, 0, i}});

  struct tc {
    size_t limit;
    bool truncated;
    uint16_t count;
  };
  for (const tc& c : {tc{65535, false, 40}, tc{512, true, 0}}) {
    std::vector<uint8_t> r = buildResponse(qn, kRcodeNoError, true, answers, c.limit);
    EXPECT_LE(r.size(), c.limit);
    header h;
    size_t pos = 0;
    ASSERT_EQ(matchResponse(r, 0x1234, "many.test", kTypeA, h, pos), match::ours);
    EXPECT_EQ(h.truncated(), c.truncated);
    EXPECT_EQ(h.ancount, c.count);
    EXPECT_TRUE(h.flags & 0x0100) << "recursion desired is echoed";
    for (uint16_t i = 0; i < h.ancount; ++i) {
      record rec;
      ASSERT_TRUE(readRecord(r, pos, rec));
      EXPECT_EQ(rec.owner, "Many.Test");
      ASSERT_EQ(rec.data.size(), 4u);
      EXPECT_EQ(rec.data[3], i);
    }
    EXPECT_EQ(pos, r.size());
  }
  std::vector<uint8_t> nx = buildResponse(qn, kRcodeNxDomain, true, {});
  header h;
  size_t pos = 0;
  ASSERT_EQ(matchResponse(nx, 0x1234, "many.test", kTypeA, h, pos), match::ours);
  EXPECT_EQ(h.rcode(), kRcodeNxDomain);
  EXPECT_FALSE(h.truncated());

  std::vector<uint8_t> response = nx;
  EXPECT_FALSE(readQuestion(response, qn)) << "a response is no query";
  std::vector<uint8_t> cut(q->begin(), q->end() - 1);
  EXPECT_FALSE(readQuestion(cut, qn));
}

}  // namespace
}  // namespace base::dns
