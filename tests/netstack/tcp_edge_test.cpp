// Edge cases of the TCP machine, played packet by packet from the peer's side.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "tests/netstack/test_util.h"
#include "tests/netstack/wire_peer.h"

namespace netstack::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kEdgeLocal = "10.1.0.2";
constexpr const char* kEdgeRemote = "10.9.9.9";

std::shared_ptr<Stack> makeStack(Options o = {}) {
  o.localAddresses = {*base::ipAddress::parse(kEdgeLocal)};
  return *Stack::create(o);
}

Options fastTimers(int retries) {
  Options o;
  o.tcp.minRto = 10ms;
  o.tcp.dataRetries = retries;
  return o;
}

void writeAsync(Conn& c, std::span<const uint8_t> data) {
  auto w = c.Write(data);
  ASSERT_TRUE(w.ok()) << w.error().message();
}

TEST(TcpEdge, ZeroWindowProbesKeepSequenceInsideTheWindow) {
  // Retries enough that a loaded machine's pause between segments does not
  // time the connection out; the probes below still outnumber them.
  constexpr int kRetries = 4;
  auto s = makeStack(fastTimers(kRetries));
  auto p = WirePeer::open(*s, kEdgeLocal, kEdgeRemote, 5000, 65535, 0);
  ASSERT_TRUE(p);
  auto data = randomBytes(8000, 3);
  std::vector<uint8_t> got;
  writeAsync(*p->conn, std::span(data).first(3000));
  while (got.size() < 3000) {
    auto seg = p->next();
    ASSERT_TRUE(seg);
    if (seg->h.seq != p->rcvNxt) continue;  // a retransmission of what we hold
    got.insert(got.end(), seg->h.payload.begin(), seg->h.payload.end());
    p->rcvNxt = seg->h.seq + uint32_t(seg->len());
    if (got.size() < 3000) p->send(kTcpAck, 65535);
  }
  const uint32_t una = p->rcvNxt;
  p->send(kTcpAck, 0);  // everything taken, the window shut
  writeAsync(*p->conn, std::span(data).subspan(3000));

  // More probes than the retry limit and the duplicate threshold: each is one
  // byte at the window's edge and none is taken for a duplicate ACK.
  for (int i = 0; i < kRetries + 2; ++i) {
    auto probe = p->next();
    // Retransmissions that left before the ACK above came in, and pure ACKs
    // (a slow run lets the stack's own acknowledgements interleave).
    while (probe && (int32_t(probe->h.seq - una) < 0 || probe->len() == 0)) {
      EXPECT_TRUE(probe->len() > 0 || probe->h.seq == una) << i;
      probe = p->next();
    }
    ASSERT_TRUE(probe);
    ASSERT_EQ(probe->h.seq, una) << i;
    ASSERT_EQ(probe->len(), 1u) << i;
    p->send(kTcpAck, 0);
  }
  // The peer's own data is acknowledged from inside the closed window.
  auto mine = randomBytes(2000, 4);
  p->send(kTcpAck | kTcpPsh, 0, mine);
  auto ack = p->next();
  ASSERT_TRUE(ack);
  while (ack->len() == 1) ack = p->next();  // a probe that raced the data
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->h.seq, una);
  EXPECT_EQ(ack->h.ack, p->sndNxt);

  // The window update lets a full segment out at once, without a timer.
  p->send(kTcpAck, 65535);
  auto first = p->next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->h.seq, una);
  EXPECT_GT(first->len(), 1u);
  got.insert(got.end(), first->h.payload.begin(), first->h.payload.end());
  p->rcvNxt = una + uint32_t(first->len());
  while (got.size() < data.size()) {
    p->send(kTcpAck, 65535);
    auto seg = p->next();
    ASSERT_TRUE(seg);
    if (seg->h.seq != p->rcvNxt) continue;  // a retransmission of what we hold
    got.insert(got.end(), seg->h.payload.begin(), seg->h.payload.end());
    p->rcvNxt += uint32_t(seg->len());
  }
  EXPECT_TRUE(got == data);
  std::vector<uint8_t> buf(4000);
  std::vector<uint8_t> read;
  while (read.size() < mine.size()) {
    auto n = p->conn->Read(buf);
    ASSERT_TRUE(n.ok());
    read.insert(read.end(), buf.begin(), buf.begin() + long(*n));
  }
  EXPECT_TRUE(read == mine);
}

TEST(TcpEdge, PeerThatNeverAcknowledgesTimesOut) {
  auto s = makeStack(fastTimers(3));
  auto p = WirePeer::open(*s, kEdgeLocal, kEdgeRemote, 77, 65535, 0);
  ASSERT_TRUE(p);
  auto data = randomBytes(1000, 5);
  writeAsync(*p->conn, data);
  bool reset = false;
  for (int i = 0; i < 60 && !reset; ++i) {
    auto seg = p->next();
    ASSERT_TRUE(seg);
    reset = seg->h.flags & kTcpRst;
    if (!reset) p->send(kTcpAck, 65535);  // answers, but never takes the data
  }
  ASSERT_TRUE(reset);
  std::vector<uint8_t> buf(10);
  auto r = p->conn->Read(buf);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::is(r.error(), errConnectionTimedOut())) << r.error().message();
}

TEST(TcpEdge, EmptySegmentsAcceptableUpToTheRightEdge) {
  struct Case {
    const char* name;
    int64_t offset;  // from rcvNxt, or from the right edge when atEdge
    bool atEdge;
    bool challenged;  // answered with an ACK before the data's own
  };
  const Case cases[] = {
      {"at rcvNxt", 0, false, false},
      {"inside", 100, false, false},
      {"on the right edge", 0, true, false},
      {"past the right edge", 1, true, true},
      {"old", -1, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = makeStack();
    auto p = WirePeer::open(*s, kEdgeLocal, kEdgeRemote, 900, 65535, 0);
    ASSERT_TRUE(p);
    uint8_t one = 1;
    p->send(kTcpAck, 65535, std::span(&one, 1));
    ASSERT_TRUE(p->next());
    uint32_t seq = (c.atEdge ? p->stackRight : p->sndNxt) + uint32_t(c.offset);
    p->send(kTcpAck, 65535, {}, seq);
    uint8_t byte = 2;
    p->send(kTcpAck | kTcpPsh, 65535, std::span(&byte, 1));
    auto a = p->next();
    ASSERT_TRUE(a);
    if (c.challenged) {
      EXPECT_EQ(a->h.ack, p->sndNxt - 1);
      a = p->next();
      ASSERT_TRUE(a);
    }
    EXPECT_EQ(a->h.ack, p->sndNxt);
  }
}

TEST(TcpEdge, ModernPeerGetsSackBlocksAndPawsDropsOldSegments) {
  auto s = makeStack();
  auto p = WirePeer::open(*s, kEdgeLocal, kEdgeRemote, 400, 65535, 7, true);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->synOfferedSack);
  EXPECT_TRUE(p->synOfferedTs);
  auto data = randomBytes(1500, 9);
  const uint32_t base = p->sndNxt;
  p->send(kTcpAck, 512, std::span(data).subspan(1000), base + 1000);
  auto a = p->next();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->h.ack, base);
  ASSERT_EQ(a->h.sackCount, 1u);
  EXPECT_EQ(a->h.sack[0].left, base + 1000);
  EXPECT_EQ(a->h.sack[0].right, base + 1500);
  ASSERT_TRUE(a->h.ts);
  EXPECT_EQ(a->h.ts->ecr, 1000u);

  // The hole's bytes with a timestamp older than the one taken: an old duplicate.
  *p->tsVal = 990;
  p->send(kTcpAck, 512, std::span(data).first(1000), base);
  a = p->next();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->h.ack, base);
  *p->tsVal = 1010;
  p->send(kTcpAck, 512, std::span(data).first(1000), base);
  a = p->next();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->h.ack, base + 1500);
  EXPECT_EQ(a->h.sackCount, 0u);
  std::vector<uint8_t> got(1500);
  size_t have = 0;
  while (have < got.size()) {
    auto n = p->conn->Read(std::span(got).subspan(have));
    ASSERT_TRUE(n.ok());
    have += *n;
  }
  EXPECT_TRUE(got == data);
}

TEST(TcpEdge, SackedHolesAllGoOutWithoutWaitingForPartialAcks) {
  Options o;
  o.tcp.minRto = 10s;  // no timeout may step in, however slow the run
  auto s = makeStack(o);
  auto p = WirePeer::open(*s, kEdgeLocal, kEdgeRemote, 600, 65535, 7, true);
  ASSERT_TRUE(p);
  auto data = randomBytes(20000, 10);
  writeAsync(*p->conn, data);
  std::vector<uint32_t> seqs;
  uint32_t end = 0;
  while (seqs.size() < 10) {
    auto seg = p->next();
    ASSERT_TRUE(seg);
    ASSERT_GT(seg->len(), 0u);
    seqs.push_back(seg->h.seq);
    end = seg->h.seq + uint32_t(seg->len());
  }
  // Segments 0 and 4 were lost; the peer holds the rest.
  TcpOut h{p->remotePort, p->localPort, p->sndNxt, seqs[0], kTcpAck, 65535};
  h.ts = TcpTimestamp{*p->tsVal, 0};
  h.sackCount = 2;
  h.sack[0] = {seqs[5], end};
  h.sack[1] = {seqs[1], seqs[4]};
  for (int i = 0; i < 3; ++i) deliver(*s, buildTcpPacket(p->remote, p->local, h));
  std::vector<uint32_t> again;
  while (again.size() < 2) {
    auto seg = p->next();
    ASSERT_TRUE(seg);
    if (seg->len() > 0 && int32_t(seg->h.seq - end) < 0) again.push_back(seg->h.seq);
  }
  EXPECT_EQ(again[0], seqs[0]) << ::testing::PrintToString(seqs);
  EXPECT_EQ(again[1], seqs[4]) << ::testing::PrintToString(seqs);
}

Packet tooBig(const WirePeer& p, uint32_t quotedSeq, uint16_t mtu) {
  auto quoted = buildTcpPacket(p.local, p.remote,
                               TcpOut{p.localPort, p.remotePort, quotedSeq, 0, kTcpAck, 100});
  IpPacket about;
  EXPECT_TRUE(parseIpPacket(quoted, about));
  return buildIcmpError(*base::ipAddress::parse("10.9.0.1"), about, kIcmpUnreachable,
                        kIcmpCodeFragNeeded, mtu);
}

TEST(TcpEdge, TooBigIsBelievedOnlyForAnUnacknowledgedSequence) {
  // No retransmission timer within the test: the one resend it reads is the
  // answer to the quote, however slow the machine.
  Options o;
  o.tcp.minRto = 60s;
  auto s = makeStack(o);
  auto p = WirePeer::open(*s, kEdgeLocal, kEdgeRemote, 1, 65535, 0);
  ASSERT_TRUE(p);
  auto data = randomBytes(4000, 6);
  writeAsync(*p->conn, data);
  size_t seen = 0;
  uint32_t una = p->rcvNxt;
  while (seen < data.size()) {
    auto seg = p->next();
    ASSERT_TRUE(seg);
    EXPECT_EQ(seg->len(), std::min<size_t>(1380, data.size() - seen));
    seen += seg->len();
  }
  // Quotes outside [una, nxt) come from someone who cannot see the flow.
  for (uint32_t wrong : {una - 1, una + 4000, una + 100000}) {
    deliver(*s, tooBig(*p, wrong, 576));
  }
  deliver(*s, tooBig(*p, una + 1380, 1280));
  auto again = p->next();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->h.seq, una);
  EXPECT_EQ(again->len(), 1280u - 40u);
  EXPECT_EQ(again->ip.whole.size(), 1280u);
}

TEST(TcpEdge, FullQueueStillCarriesControlSegments) {
  Options o;
  o.outboundQueue = 4;
  auto s = makeStack(o);
  auto a = WirePeer::open(*s, kEdgeLocal, kEdgeRemote, 10, 65535, 0);
  ASSERT_TRUE(a);
  auto b = WirePeer::open(*s, kEdgeLocal, "10.9.9.10", 20, 65535, 0);
  ASSERT_TRUE(b);
  auto data = randomBytes(40000, 7);
  writeAsync(*a->conn, data);  // fills the queue, the rest waits
  ASSERT_FALSE(b->conn->Close());
  bool finSeen = false;
  size_t bytes = 0;
  while (!finSeen || bytes < data.size()) {
    auto seg = nextSegment(*s);
    ASSERT_TRUE(seg) << "fin " << finSeen << " bytes " << bytes;
    if (seg->h.srcPort == b->localPort && seg->ip.dst == b->remote) {
      finSeen = finSeen || (seg->h.flags & kTcpFin);
    } else if (seg->len() > 0) {
      ASSERT_EQ(seg->h.seq, a->rcvNxt) << "a gap: the queue dropped data";
      bytes += seg->len();
      a->rcvNxt += uint32_t(seg->len());
      a->send(kTcpAck, 65535);
    }
  }
  EXPECT_EQ(s->stats().droppedOut, 0u);
}

TEST(TcpEdge, BuffersStayWithinTheMemoryBudget) {
  Options o;
  o.memoryBudget = 512 << 10;
  auto s = makeStack(o);
  std::vector<WirePeer> peers;
  for (int i = 0; i < 8; ++i) {
    auto p = WirePeer::open(*s, kEdgeLocal, "10.9.9." + std::to_string(20 + i), 1, 65535, 7);
    ASSERT_TRUE(p);
    peers.push_back(std::move(*p));
  }
  auto data = randomBytes(1 << 20, 8);
  std::vector<std::future<base::Result<size_t>>> writers;
  for (auto& p : peers) {
    p.conn->SetWriteDeadline(Clock::now() + 300ms);
    writers.push_back(std::async(std::launch::async, [&] { return p.conn->Write(data); }));
  }
  size_t taken = 0;
  for (auto& w : writers) {
    auto r = w.get();
    // Held back until the deadline.
    EXPECT_TRUE(!r.ok() && base::is(r.error(), errTimeout()));
    taken += r.valueOr(0);
  }
  auto st = s->stats();
  EXPECT_LE(st.bufferPeak, o.memoryBudget + 8 * (64u << 10));
  EXPECT_GT(taken, 0u);
  EXPECT_LE(taken, st.bufferPeak);
}

// The receive window follows what the reader takes in a round trip: a reader
// that keeps up with a full window each round is offered more, up to the
// bound; one that does not read keeps the first window. The peer's timestamps
// echo the stack's own from 100 ms before, so a round is that long.
TEST(TcpEdge, ReceiveWindowGrowsForAReaderThatKeepsUp) {
  constexpr size_t kFirst = 256 << 10, kMost = 1 << 20;
  for (bool reads : {true, false}) {
    SCOPED_TRACE(reads ? "reading" : "not reading");
    Options o;
    o.tcp.receiveBuffer = kFirst;
    o.tcp.receiveBufferMax = kMost;
    auto s = makeStack(o);
    auto p = WirePeer::open(*s, kLocal, kRemote, 1, 65535, 7, true);
    ASSERT_TRUE(p);
    std::atomic<uint64_t> taken{0};
    std::thread reader;
    if (reads) {
      reader = std::thread([&] {
        std::vector<uint8_t> buf(64 << 10);
        for (;;) {
          auto n = p->conn->Read(buf);
          if (!n.ok()) return;
          taken += *n;
        }
      });
    }
    auto data = randomBytes(1000, 5);
    uint32_t stackTs = 0;
    size_t widest = 0;
    auto until = Clock::now() + 10s;
    while (Clock::now() < until && widest < kMost - (64 << 10)) {
      std::vector<Packet> burst;
      while (burst.size() < 64 && int32_t(p->stackRight - p->sndNxt) >= int32_t(data.size())) {
        TcpOut h{p->remotePort, p->localPort, p->sndNxt, p->rcvNxt, kTcpAck, 65535};
        h.ts = TcpTimestamp{++*p->tsVal, stackTs - 100};
        burst.push_back(buildTcpPacket(p->remote, p->local, h, data));
        p->sndNxt += uint32_t(data.size());
      }
      if (burst.empty() && !reads) break;  // the window is shut and stays so
      std::vector<std::span<const uint8_t>> spans(burst.begin(), burst.end());
      ASSERT_TRUE(s->Write(spans, 0).ok());
      ASSERT_TRUE(inputSettled(*s));
      // Acknowledgements up to the last byte sent, with the windows they offer.
      for (;;) {
        auto seg = p->next();
        ASSERT_TRUE(seg);
        if (seg->h.ts) stackTs = seg->h.ts->val;
        widest = std::max(widest, size_t(seg->h.window) << p->stackShift);
        if (seg->h.ack == p->sndNxt && (!burst.empty() || seg->h.window > 0)) break;
      }
    }
    if (reads) {
      EXPECT_GT(widest, kFirst + (64 << 10));
    } else {
      EXPECT_LE(widest, kFirst);
    }
    EXPECT_LE(widest, kMost);
    s->Close();
    if (reader.joinable()) reader.join();
  }
}

}  // namespace
}  // namespace netstack::testing
