// The word-sized checksum against the plain byte-wise sum, and the
// super-packets of a TUN with the virtio-net header: split, coalesced and
// their partial checksums finished.
#include "platform/netstack/gso.h"

#include <gtest/gtest.h>

#include "platform/netstack/checksum.h"
#include "tests/netstack/test_util.h"

namespace netstack::testing {
namespace {

base::ipAddress ip(const char* s) {
  return *base::ipAddress::parse(s);
}

// RFC 1071 as written: 16-bit big-endian words, carries folded at the end.
uint16_t byteWiseChecksum(const uint8_t* p, size_t n) {
  uint64_t s = 0;
  for (size_t i = 0; i + 1 < n; i += 2) s += uint32_t(p[i]) << 8 | p[i + 1];
  if (n % 2) s += uint32_t(p[n - 1]) << 8;
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return uint16_t(~s);
}

TEST(Checksum, WordSizedSumMatchesTheByteWiseOne) {
  auto data = randomBytes(70000, 21);
  // All-ones bytes drive every carry path.
  std::vector<uint8_t> ones(70000, 0xff);
  for (const auto* buf : {&data, &ones}) {
    for (size_t offset : {0, 1, 3, 7}) {
      for (size_t len : {0, 1, 2, 7, 8, 9, 15, 16, 17, 63, 1399, 1400, 65535, 69993}) {
        SCOPED_TRACE(::testing::Message() << "offset " << offset << " length " << len);
        const uint8_t* p = buf->data() + offset;
        EXPECT_EQ(checksumFold(checksumAdd(0, p, len)), byteWiseChecksum(p, len));
        // A running sum over even pieces gives the same.
        size_t cut = (len / 3) & ~size_t(1);
        uint32_t part = checksumAdd(0, p, cut);
        EXPECT_EQ(checksumFold(checksumAdd(part, p + cut, len - cut)), byteWiseChecksum(p, len));
      }
    }
  }
}

struct Family {
  const char* name;
  const char* src;
  const char* dst;
};
const Family kFamilies[] = {{"v4", "10.0.0.1", "10.0.0.2"}, {"v6", "fd00::1", "fd00::2"}};

Packet segment(const Family& f, uint32_t seq, uint8_t flags, std::span<const uint8_t> data,
               uint32_t ack = 7) {
  TcpOut h{1000, 80, seq, ack, flags, 512};
  h.ts = TcpTimestamp{5, 6};
  return buildTcpPacket(ip(f.src), ip(f.dst), h, data);
}

TEST(Gso, SplitPiecesParseAndCarryTheStream) {
  auto data = randomBytes(10000, 22);
  for (const auto& f : kFamilies) {
    SCOPED_TRACE(f.name);
    auto super = segment(f, 0xfffff000, kTcpAck | kTcpPsh | kTcpFin, data);
    std::vector<Packet> pieces;
    ASSERT_TRUE(splitTcp(super, 1388, pieces));
    ASSERT_EQ(pieces.size(), 8u);
    std::vector<uint8_t> joined;
    uint32_t seq = 0xfffff000;  // wraps on the way
    for (size_t i = 0; i < pieces.size(); ++i) {
      IpPacket p;
      ASSERT_TRUE(parseIpPacket(pieces[i], p));
      TcpHeader h;
      ASSERT_TRUE(parseTcp(p.src, p.dst, p.payload, h)) << "piece " << i;
      EXPECT_EQ(h.seq, seq);
      EXPECT_LE(h.payload.size(), 1388u);
      bool last = i + 1 == pieces.size();
      EXPECT_EQ(h.flags, last ? kTcpAck | kTcpPsh | kTcpFin : kTcpAck);
      ASSERT_TRUE(h.ts);
      EXPECT_EQ(h.ts->val, 5u);
      seq += uint32_t(h.payload.size());
      joined.insert(joined.end(), h.payload.begin(), h.payload.end());
    }
    EXPECT_TRUE(joined == data);
  }
  std::vector<Packet> none;
  auto udp = buildUdpPackets({ip("10.0.0.1"), 1}, {ip("10.0.0.2"), 2}, data, 65535);
  EXPECT_FALSE(splitTcp(udp[0], 1388, none));
  EXPECT_FALSE(splitTcp(std::span<const uint8_t>(udp[0]).first(10), 1388, none));
  EXPECT_TRUE(none.empty());
}

Packet otherFlow(const Family& f, std::span<const uint8_t> data) {
  TcpOut h{1001, 80, 1100, 7, kTcpAck, 512};
  h.ts = TcpTimestamp{5, 6};
  return buildTcpPacket(ip(f.src), ip(f.dst), h, data);
}

TEST(Gso, OnlyFollowingDataSegmentsOfOneFlowCoalesce) {
  auto data = randomBytes(3000, 23);
  auto a = std::span<const uint8_t>(data).first(1000);
  auto b = std::span<const uint8_t>(data).subspan(1000, 1000);
  for (const auto& f : kFamilies) {
    SCOPED_TRACE(f.name);
    auto first = segment(f, 100, kTcpAck, a);
    struct Case {
      const char* name;
      Packet next;
      bool ok;
    } cases[] = {
        {"the next bytes", segment(f, 1100, kTcpAck | kTcpPsh, b), true},
        {"a gap", segment(f, 1101, kTcpAck, b), false},
        {"another acknowledgement", segment(f, 1100, kTcpAck, b, 8), false},
        {"a FIN", segment(f, 1100, kTcpAck | kTcpFin, b), false},
        {"no payload", segment(f, 1100, kTcpAck, {}), false},
        {"another flow", otherFlow(f, b), false},
    };
    for (const auto& c : cases) {
      EXPECT_EQ(canCoalesceTcp(first, c.next, 1000), c.ok) << c.name;
    }
    EXPECT_FALSE(canCoalesceTcp(first, cases[0].next, 999)) << "first not a full segment";
    EXPECT_EQ(tcpPayloadSize(first), 1000u);
  }
}

TEST(Gso, PartialChecksumIsFinished) {
  auto data = randomBytes(1001, 24);
  for (const auto& f : kFamilies) {
    SCOPED_TRACE(f.name);
    auto pkt = segment(f, 1, kTcpAck, data);
    size_t ipLen = ip(f.src).is6() ? kIpv6HeaderLen : kIpv4HeaderLen;
    size_t tcpLen = pkt.size() - ipLen;
    // What a sender leaving the sum to us puts in the field: the pseudo-header's sum.
    uint16_t partial =
        uint16_t(~checksumFold(pseudoHeaderSum(ip(f.src), ip(f.dst), kProtoTcp, uint32_t(tcpLen))));
    pkt[ipLen + 16] = uint8_t(partial >> 8);
    pkt[ipLen + 17] = uint8_t(partial);
    IpPacket p;
    TcpHeader h;
    ASSERT_TRUE(parseIpPacket(pkt, p));
    EXPECT_FALSE(parseTcp(p.src, p.dst, p.payload, h));
    ASSERT_TRUE(finishChecksum(pkt, ipLen, 16));
    ASSERT_TRUE(parseIpPacket(pkt, p));
    EXPECT_TRUE(parseTcp(p.src, p.dst, p.payload, h));
    EXPECT_FALSE(finishChecksum(pkt, pkt.size() - 1, 16));
    EXPECT_FALSE(finishChecksum(pkt, ipLen, pkt.size()));
  }
}

}  // namespace
}  // namespace netstack::testing
