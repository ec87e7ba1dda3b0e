// The hand-over of inbound packets to the shards' input threads: a queue
// that fills holds its writer back and loses nothing, keeps each flow's
// order, and dies cleanly with the stack.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "tests/netstack/test_util.h"
#include "tests/netstack/wire_peer.h"

namespace netstack::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kShardLocal = "10.1.0.2";
constexpr const char* kShardRemote = "10.9.9.9";

base::ipAddress shardIp(const char* s) {
  return *base::ipAddress::parse(s);
}

// A queue of `queue` packets a shard, far fewer than one Write hands over.
std::shared_ptr<Stack> tinyQueueStack(size_t queue, size_t shards = 0) {
  Options o;
  o.localAddresses = {shardIp(kShardLocal)};
  o.inputQueue = queue;
  o.shards = shards;
  return *Stack::create(o);
}

base::Error writeShardInput(Stack& s, const std::vector<Packet>& pkts) {
  std::vector<std::span<const uint8_t>> spans(pkts.begin(), pkts.end());
  auto r = s.Write(spans, 0);
  return r.ok() ? base::Error() : r.error();
}

TEST(ShardInput, OneFlowKeepsItsOrderThroughAFullQueue) {
  // Several shards, so packets of other flows in the same batch go elsewhere.
  auto s = tinyQueueStack(2, 4);
  auto u = s->DialContext(nullptr, "udp", std::string(kShardRemote) + ":53");
  ASSERT_TRUE(u.ok()) << u.error().message();
  Endpoint local = (*u)->LocalAddr();
  // Fewer than a socket queues unread, so none may be dropped on its way.
  constexpr uint32_t kDatagrams = 1000;
  std::vector<Packet> pkts;
  for (uint32_t i = 0; i < kDatagrams; ++i) {
    uint8_t seq[4] = {uint8_t(i >> 24), uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i)};
    // Strays for other flows between the datagrams.
    auto stray = buildUdpPackets({shardIp(kShardRemote), uint16_t(1000 + i % 50)},
                                 {shardIp(kShardLocal), 4000}, seq, 1420);
    pkts.push_back(stray[0]);
    auto d = buildUdpPackets({shardIp(kShardRemote), 53}, local, seq, 1420);
    pkts.push_back(d[0]);
  }
  ASSERT_FALSE(writeShardInput(*s, pkts));
  std::vector<uint8_t> buf(16);
  (*u)->SetReadDeadline(Clock::now() + 10s);
  for (uint32_t i = 0; i < kDatagrams; ++i) {
    auto n = (*u)->Read(buf);
    ASSERT_TRUE(n.ok()) << i << ": " << n.error().message();
    ASSERT_EQ(*n, 4u);
    uint32_t got = uint32_t(buf[0]) << 24 | uint32_t(buf[1]) << 16 | uint32_t(buf[2]) << 8 | buf[3];
    ASSERT_EQ(got, i);
  }
}

TEST(ShardInput, FinBehindAFullQueueStillArrives) {
  auto s = tinyQueueStack(1);
  auto p = WirePeer::open(*s, kShardLocal, kShardRemote, 9000, 65535, 0);
  ASSERT_TRUE(p);
  // A stream of small segments and the FIN, handed over at once.
  auto data = randomBytes(300 * 100, 11);
  std::vector<Packet> pkts;
  uint32_t seq = p->sndNxt;
  for (size_t off = 0; off < data.size(); off += 100) {
    TcpOut h{80, p->localPort, seq, p->rcvNxt, kTcpAck, 65535};
    pkts.push_back(buildTcpPacket(p->remote, p->local, h, std::span(data).subspan(off, 100)));
    seq += 100;
  }
  TcpOut fin{80, p->localPort, seq, p->rcvNxt, kTcpAck | kTcpFin, 65535};
  pkts.push_back(buildTcpPacket(p->remote, p->local, fin));
  ASSERT_FALSE(writeShardInput(*s, pkts));
  p->conn->SetReadDeadline(Clock::now() + 10s);
  std::vector<uint8_t> got;
  ASSERT_FALSE(readAll(*p->conn, got));
  EXPECT_TRUE(got == data);
}

TEST(ShardInput, CloseEndsAWriterHeldBackByAFullQueue) {
  auto s = tinyQueueStack(1, 1);
  // Each packet makes the shard answer (a reset), so it is never idle.
  std::vector<Packet> pkts;
  for (uint16_t i = 0; i < 64; ++i) {
    pkts.push_back(buildTcpPacket(shardIp(kShardRemote), shardIp(kShardLocal),
                                  TcpOut{uint16_t(2000 + i), 80, 1, 0, kTcpSyn, 65535, 1400}));
  }
  // Writers outnumber the queue's room, so some always wait for it.
  std::vector<std::future<base::Error>> writers;
  for (int w = 0; w < 4; ++w) {
    writers.push_back(std::async(std::launch::async, [&] {
      for (;;) {
        if (auto err = writeShardInput(*s, pkts)) return err;
      }
    }));
  }
  auto until = Clock::now() + 10s;
  while (s->stats().packetsIn < 10 * pkts.size() && Clock::now() < until) std::this_thread::yield();
  bool busy = s->stats().packetsIn >= 10 * pkts.size();
  s->Close();
  ASSERT_TRUE(busy);
  for (auto& w : writers) {
    ASSERT_EQ(w.wait_for(10s), std::future_status::ready) << "a writer still waits for room";
    EXPECT_TRUE(base::is(w.get(), errClosed()));
  }
  // What was queued went with the shard.
  EXPECT_EQ(s->stats().inputQueued, 0u);
  EXPECT_TRUE(base::is(writeShardInput(*s, pkts), errClosed()));
}

}  // namespace
}  // namespace netstack::testing
