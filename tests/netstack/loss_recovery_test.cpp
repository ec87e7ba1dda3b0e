// Loss detection played packet by packet from the peer's side: RACK's
// time-based marks, the tail loss probe and D-SACK reports.
#include <gtest/gtest.h>

#include "tests/netstack/test_util.h"
#include "tests/netstack/wire_peer.h"

namespace netstack::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kLocal = "10.1.0.2";
constexpr const char* kRemote = "10.9.9.9";

// The retransmission timer cannot fire while a test waits for a segment
// (nextSegment gives up after 10 s): whatever repairs a loss here is not it.
std::shared_ptr<Stack> stackWithoutTimeouts() {
  Options o;
  o.localAddresses = {*base::ipAddress::parse(kLocal)};
  o.tcp.minRto = 60s;
  return *Stack::create(o);
}

// Writes `bytes` and collects the data segments they go out in.
std::vector<Segment> sendAndCollect(WirePeer& p, size_t bytes) {
  auto data = randomBytes(bytes, 3);
  auto w = p.conn->Write(data);
  EXPECT_TRUE(w.ok());
  std::vector<Segment> segs;
  size_t seen = 0;
  while (seen < bytes) {
    auto s = p.next();
    if (!s) {
      ADD_FAILURE() << "only " << seen << " of " << bytes << " bytes went out";
      return segs;
    }
    if (s->len() == 0) continue;
    seen += s->len();
    segs.push_back(std::move(*s));
  }
  return segs;
}

void sendSack(WirePeer& p, uint32_t ack, std::vector<SackBlock> blocks) {
  TcpOut h{p.remotePort, p.localPort, p.sndNxt, ack, kTcpAck, 65535};
  h.ts = TcpTimestamp{*p.tsVal, 0};
  h.sackCount = blocks.size();
  for (size_t i = 0; i < blocks.size(); ++i) h.sack[i] = blocks[i];
  deliver(p.stack, buildTcpPacket(p.remote, p.local, h));
}

// The next data segment that starts below `below`: a retransmission.
std::optional<uint32_t> nextRetransmission(WirePeer& p, uint32_t below) {
  for (;;) {
    auto s = p.next();
    if (!s) return std::nullopt;
    if (s->len() > 0 && int32_t(s->h.seq - below) < 0) return s->h.seq;
  }
}

TEST(LossRecovery, LostTailIsProbedBeforeAnyTimeout) {
  auto s = stackWithoutTimeouts();
  auto p = WirePeer::open(*s, kLocal, kRemote, 100, 65535, 7, true);
  ASSERT_TRUE(p);
  auto segs = sendAndCollect(*p, 4000);
  ASSERT_GE(segs.size(), 2u);
  // Everything but the last segment arrives; nothing follows to report it missing.
  const auto& last = segs.back();
  sendSack(*p, last.h.seq, {});
  auto again = nextRetransmission(*p, last.h.seq + uint32_t(last.len()));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, last.h.seq);
}

TEST(LossRecovery, OneSackedSegmentMarksEarlierOnesLostByTime) {
  auto s = stackWithoutTimeouts();
  auto p = WirePeer::open(*s, kLocal, kRemote, 200, 65535, 7, true);
  ASSERT_TRUE(p);
  auto segs = sendAndCollect(*p, 8 * 1388);
  ASSERT_GE(segs.size(), 4u);
  // Only the last segment arrived: too few for duplicate counting, yet it was
  // sent after all the others, which are lost once the reordering window passes.
  const auto& last = segs.back();
  uint32_t end = last.h.seq + uint32_t(last.len());
  sendSack(*p, segs[0].h.seq, {{last.h.seq, end}});
  auto again = nextRetransmission(*p, last.h.seq);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, segs[0].h.seq);
}

TEST(LossRecovery, DuplicatesAreReportedFirstInTheSackBlocks) {
  struct Case {
    const char* name;
    uint32_t at;  // where the duplicate starts, past the stream's start
  } cases[] = {{"below the cumulative ack", 0}, {"past a hole", 1000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = stackWithoutTimeouts();
    auto p = WirePeer::open(*s, kLocal, kRemote, 300, 65535, 7, true);
    ASSERT_TRUE(p);
    auto data = randomBytes(500, 4);
    const uint32_t base = p->sndNxt;
    for (int i = 0; i < 2; ++i) p->send(kTcpAck, 512, data, base + c.at);
    std::optional<Segment> a;
    for (int i = 0; i < 2; ++i) a = p->next();
    ASSERT_TRUE(a);
    ASSERT_GE(a->h.sackCount, 1u);
    EXPECT_EQ(a->h.sack[0].left, base + c.at);
    EXPECT_EQ(a->h.sack[0].right, base + c.at + 500);
    if (c.at == 0) {
      EXPECT_EQ(a->h.ack, base + 500);
      EXPECT_EQ(a->h.sackCount, 1u);
    } else {
      // The block the duplicate fell into follows it (RFC 2883 4.1.2).
      EXPECT_EQ(a->h.ack, base);
      ASSERT_EQ(a->h.sackCount, 2u);
      EXPECT_EQ(a->h.sack[1].left, base + c.at);
    }
  }
}

}  // namespace
}  // namespace netstack::testing
