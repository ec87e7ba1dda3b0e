// The test plays the peer packet by packet, to reach sequence numbers that
// ordinary runs meet only by chance.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "platform/netstack/packet.h"
#include "platform/netstack/stack.h"
#include "tests/netstack/test_util.h"

namespace netstack::testing {
namespace {

using namespace std::chrono_literals;

// The next packet the stack sends, as a parsed TCP header (payload dropped).
std::optional<TcpHeader> rawNextSegment(Stack& s) {
  auto f = std::async(std::launch::async, [&]() -> std::optional<TcpHeader> {
    std::vector<uint8_t> buf(65536);
    std::span<uint8_t> one(buf);
    size_t size = 0;
    if (!s.Read(std::span(&one, 1), std::span(&size, 1), 0).ok()) return std::nullopt;
    IpPacket ip;
    TcpHeader h;
    if (!parseIpPacket(std::span(buf).first(size), ip) || ip.proto != kProtoTcp ||
        !parseTcp(ip.src, ip.dst, ip.payload, h)) {
      return std::nullopt;
    }
    h.payload = {};
    return h;
  });
  if (f.wait_for(10s) != std::future_status::ready) {
    s.Close();
    return std::nullopt;
  }
  return f.get();
}

void rawDeliver(Stack& s, const Packet& p) {
  std::span<const uint8_t> one(p);
  ASSERT_TRUE(s.Write(std::span(&one, 1), 0).ok());
}

TEST(RawPeer, PeerSequenceNumbersMayStartAnywhere) {
  const base::ipAddress local = *base::ipAddress::parse("10.1.0.2"),
                        remote = *base::ipAddress::parse("10.9.9.9");
  for (uint32_t isn : {0u, 0x7ffffff0u, 0x7ffff000u, 0xfffffff0u, 0xffffff00u}) {
    SCOPED_TRACE(isn);
    Options o;
    o.localAddresses = {local};
    auto s = *Stack::create(o);
    auto dial = std::async(std::launch::async,
                           [&] { return s->DialContext(nullptr, "tcp", "10.9.9.9:80"); });
    auto syn = rawNextSegment(*s);
    ASSERT_TRUE(syn);
    ASSERT_EQ(syn->flags, kTcpSyn);
    EXPECT_EQ(syn->mss, 1420 - 40);
    EXPECT_GE(syn->wscale, 0);
    uint16_t port = syn->srcPort;
    rawDeliver(
        *s, buildTcpPacket(remote, local,
                           TcpOut{80, port, isn, syn->seq + 1, kTcpSyn | kTcpAck, 65535, 1400, 2}));
    auto conn = dial.get();
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    auto ack = rawNextSegment(*s);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->ack, isn + 1);

    // Three segments across the wrap points, then the peer's FIN.
    auto data = randomBytes(3 * 1000, isn);
    uint32_t seq = isn + 1;
    for (int i = 0; i < 3; ++i) {
      rawDeliver(*s,
                 buildTcpPacket(remote, local, TcpOut{80, port, seq, syn->seq + 1, kTcpAck, 65535},
                                std::span(data).subspan(size_t(i) * 1000, 1000)));
      seq += 1000;
      auto a = rawNextSegment(*s);
      ASSERT_TRUE(a);
      EXPECT_EQ(a->ack, seq);
    }
    rawDeliver(*s, buildTcpPacket(remote, local,
                                  TcpOut{80, port, seq, syn->seq + 1, kTcpAck | kTcpFin, 65535}));
    auto finAck = rawNextSegment(*s);
    ASSERT_TRUE(finAck);
    EXPECT_EQ(finAck->ack, seq + 1);
    std::vector<uint8_t> got;
    (*conn)->SetReadDeadline(Clock::now() + 10s);
    EXPECT_FALSE(readAll(**conn, got));
    EXPECT_TRUE(got == data);
  }
}

// A checksum left unfilled by offload is taken only where the packet comes
// marked as built on this machine; anywhere else it is a damaged packet.
TEST(RawPeer, UnfilledChecksumIsTakenOnlyWhenMarkedTrusted) {
  const base::ipAddress local = *base::ipAddress::parse("10.1.0.2"),
                        remote = *base::ipAddress::parse("10.9.9.9");
  for (bool marked : {false, true}) {
    SCOPED_TRACE(marked ? "marked" : "unmarked");
    Options o;
    o.localAddresses = {local};
    auto s = *Stack::create(o);
    // Nothing listens on the port: a SYN that is taken is answered with a reset.
    auto syn = buildTcpPacket(remote, local, TcpOut{40000, 80, 1000, 0, kTcpSyn, 65535});
    syn[kIpv4HeaderLen + 16] ^= 0x5a;
    std::span<const uint8_t> one(syn);
    const uint8_t mark = marked;
    ASSERT_TRUE(s->WriteTrusted(std::span(&one, 1), 0, std::span(&mark, 1)).ok());
    auto until = Clock::now() + 10s;
    while (s->stats().inputQueued > 0 && Clock::now() < until) std::this_thread::yield();
    EXPECT_EQ(s->stats().droppedIn, marked ? 0u : 1u);
    if (marked) {
      auto rst = rawNextSegment(*s);
      ASSERT_TRUE(rst);
      EXPECT_EQ(rst->flags, kTcpRst | kTcpAck);
      EXPECT_EQ(rst->ack, 1001u);
    }
    s->Close();
  }
}

}  // namespace
}  // namespace netstack::testing
