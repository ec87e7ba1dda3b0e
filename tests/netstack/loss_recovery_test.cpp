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

// Eight whole segments go out; the SACK of the last one is sent as soon as
// the first is seen, so it normally beats the tail probe. A probe that went
// out first (a busy machine) is seen as a second copy of the last segment:
// the SACK then covers a copy, which gives no RTT sample, and the run is
// void. Otherwise the first copy of segment one is RACK's retransmission.
struct sackOutcome {
  bool voided = false;
  bool retransmittedFirst = false;
};

sackOutcome sackOnlyTheLastSegment() {
  auto s = stackWithoutTimeouts();
  auto p = WirePeer::open(*s, kLocal, kRemote, 200, 65535, 7, true);
  if (!p) {
    ADD_FAILURE() << "no connection";
    return {};
  }
  const size_t mss = 1368, count = 8;
  auto data = randomBytes(mss * count, 3);
  if (!p->conn->Write(data).ok()) return {};
  const uint32_t start = p->rcvNxt;
  std::optional<Segment> first;
  while ((first = p->next()) && first->len() == 0) {
  }
  if (!first || first->h.seq != start || first->len() != mss) {
    ADD_FAILURE() << "the first segment is not " << mss << " bytes at the stream's start";
    return {};
  }
  const uint32_t lastSeq = start + uint32_t(mss * (count - 1));
  sendSack(*p, start, {{lastSeq, lastSeq + uint32_t(mss)}});
  int lastCopies = 0;
  for (;;) {
    auto seg = p->next();
    if (!seg) return {};
    if (seg->len() == 0) continue;
    if (seg->h.seq == lastSeq && ++lastCopies == 2) return {true, false};
    if (seg->h.seq == start) return {false, true};
  }
}

TEST(LossRecovery, OneSackedSegmentMarksEarlierOnesLostByTime) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    sackOutcome out = sackOnlyTheLastSegment();
    if (out.voided) continue;
    EXPECT_TRUE(out.retransmittedFirst);
    return;
  }
  FAIL() << "the tail probe beat the SACK every time";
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
