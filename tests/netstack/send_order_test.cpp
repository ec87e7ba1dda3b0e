// The order and the bytes of what a connection sends while its writer and
// the acknowledgements it receives both let segments out: each builds its
// segments after letting go of the shard's lock, and the wire must still see
// the stream in the order its sequence space was taken.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "tests/netstack/test_util.h"
#include "tests/netstack/wire_peer.h"

namespace netstack::testing {
namespace {

constexpr const char* kOrderLocal = "10.1.0.2";
constexpr const char* kOrderRemote = "10.9.9.9";

// Plays the peer until the FIN; what arrived in order, or the fault.
struct Received {
  std::vector<uint8_t> bytes;
  std::string fault;
};

Received receiveInOrder(WirePeer& p, size_t ackEvery) {
  Received r;
  const uint32_t start = p.rcvNxt;
  size_t segs = 0;
  for (;;) {
    auto seg = p.next();
    if (!seg) {
      r.fault = "no segment (or one with a bad checksum) after " + std::to_string(r.bytes.size());
      return r;
    }
    uint32_t at = seg->h.seq - start;
    if (int32_t(seg->h.seq - p.rcvNxt) > 0) {
      r.fault = "segment at " + std::to_string(at) + " past the hole at " +
                std::to_string(r.bytes.size());
      return r;
    }
    // A retransmission carries the bytes already taken: they must be the same.
    for (size_t i = 0; i < seg->len() && at + i < r.bytes.size(); ++i) {
      if (seg->h.payload[i] != r.bytes[at + i]) {
        r.fault = "retransmitted byte " + std::to_string(at + i) + " differs";
        return r;
      }
    }
    size_t fresh = at + seg->len() > r.bytes.size() ? at + seg->len() - r.bytes.size() : 0;
    r.bytes.insert(r.bytes.end(), seg->h.payload.end() - long(fresh), seg->h.payload.end());
    p.rcvNxt += uint32_t(fresh);
    bool fin = (seg->h.flags & kTcpFin) && seg->h.seq + uint32_t(seg->len()) == p.rcvNxt;
    if (fin) {
      p.rcvNxt += 1;
      p.send(kTcpAck, 65535);
      return r;
    }
    // Fewer than the initial window at a time, else the sender would wait
    // for an acknowledgement that waits for it; a retransmission is answered
    // at once.
    if (!fresh || ++segs % ackEvery == 0) p.send(kTcpAck, 65535);
  }
}

TEST(SendOrder, WriterAndAcknowledgementsSendOneStreamInOrder) {
  // A window of 64 KiB holds the writer back, so most segments go out from
  // the acknowledgements' side while the writer keeps filling the buffer.
  struct Case {
    const char* name;
    size_t bytes, ackEvery;
  } cases[] = {{"each segment acknowledged", 4 << 20, 1},
               {"every other acknowledged", 4 << 20, 2},
               {"acknowledged in bursts", 4 << 20, 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    o.localAddresses = {*base::ipAddress::parse(kOrderLocal)};
    auto s = *Stack::create(o);
    auto p = WirePeer::open(*s, kOrderLocal, kOrderRemote, 7000, 65535, 0, true);
    ASSERT_TRUE(p);
    auto data = randomBytes(c.bytes, 11);
    auto writer = std::async(std::launch::async, [&] { return writeAllAndClose(*p->conn, data); });
    auto got = receiveInOrder(*p, c.ackEvery);
    EXPECT_EQ(got.fault, "");
    s->Close();
    auto err = writer.get();
    if (got.fault.empty()) {
      EXPECT_FALSE(err) << err.message();
      ASSERT_EQ(got.bytes.size(), data.size());
      EXPECT_TRUE(std::equal(data.begin(), data.end(), got.bytes.begin()));
    }
  }
}

}  // namespace
}  // namespace netstack::testing
