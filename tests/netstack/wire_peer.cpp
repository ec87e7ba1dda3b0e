#include "tests/netstack/wire_peer.h"

#include <gtest/gtest.h>

#include <thread>

namespace netstack::testing {

using namespace std::chrono_literals;

std::optional<Segment> nextSegment(Stack& s) {
  auto f = std::async(std::launch::async, [&]() -> std::optional<Segment> {
    Segment seg;
    seg.bytes.resize(65536);
    std::span<uint8_t> one(seg.bytes);
    size_t size = 0;
    if (!s.Read(std::span(&one, 1), std::span(&size, 1), 0).ok()) return std::nullopt;
    seg.bytes.resize(size);
    if (!parseIpPacket(seg.bytes, seg.ip)) return std::nullopt;
    if (seg.ip.proto == kProtoTcp && !parseTcp(seg.ip.src, seg.ip.dst, seg.ip.payload, seg.h)) {
      return std::nullopt;
    }
    return seg;
  });
  if (f.wait_for(10s) != std::future_status::ready) {
    s.Close();
    return std::nullopt;
  }
  return f.get();
}

bool inputSettled(Stack& s) {
  auto until = Clock::now() + 10s;
  while (s.stats().inputQueued > 0) {
    if (Clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

void deliver(Stack& s, const Packet& p) {
  std::span<const uint8_t> one(p);
  EXPECT_TRUE(s.Write(std::span(&one, 1), 0).ok());
  EXPECT_TRUE(inputSettled(s));
}

std::optional<WirePeer> WirePeer::open(Stack& s, const std::string& local,
                                       const std::string& remote, uint32_t isn, uint16_t window,
                                       int shift, bool modern) {
  WirePeer p{s, *base::ipAddress::parse(local), *base::ipAddress::parse(remote)};
  auto dial =
      std::async(std::launch::async, [&] { return s.DialContext(nullptr, "tcp", remote + ":80"); });
  auto syn = nextSegment(s);
  if (!syn || syn->h.flags != kTcpSyn) return std::nullopt;
  p.localPort = syn->h.srcPort;
  p.stackIss = syn->h.seq;
  p.rcvNxt = syn->h.seq + 1;
  p.stackShift = std::max(syn->h.wscale, 0);
  p.peerShift = shift;
  p.synOfferedSack = syn->h.sackPermitted;
  p.synOfferedTs = syn->h.ts.has_value();
  TcpOut synAck{80, p.localPort, isn, p.rcvNxt, kTcpSyn | kTcpAck, window, 1400, shift};
  if (modern) {
    p.tsVal = 1000;
    synAck.sackPermitted = true;
    synAck.ts = TcpTimestamp{*p.tsVal, syn->h.ts ? syn->h.ts->val : 0};
  }
  deliver(s, buildTcpPacket(p.remote, p.local, synAck));
  p.sndNxt = isn + 1;
  auto c = dial.get();
  if (!c.ok()) return std::nullopt;
  p.conn = *c;
  auto ack = p.next();
  if (!ack || ack->h.ack != p.sndNxt) return std::nullopt;
  return p;
}

void WirePeer::send(uint8_t flags, uint16_t window, std::span<const uint8_t> data,
                    std::optional<uint32_t> seq, std::optional<uint32_t> ack) {
  TcpOut h{remotePort, localPort, seq.value_or(sndNxt), ack.value_or(rcvNxt), flags, window};
  if (tsVal) h.ts = TcpTimestamp{*tsVal, 0};
  deliver(stack, buildTcpPacket(remote, local, h, data));
  if (!seq) sndNxt += uint32_t(data.size()) + ((flags & (kTcpSyn | kTcpFin)) ? 1 : 0);
}

std::optional<Segment> WirePeer::next() {
  for (;;) {
    auto s = nextSegment(stack);
    if (!s) return s;
    if (s->ip.proto == kProtoTcp && s->h.srcPort == localPort && s->h.dstPort == remotePort &&
        s->ip.dst == remote) {
      uint32_t right = s->h.ack + (uint32_t(s->h.window) << stackShift);
      if ((s->h.flags & kTcpAck) && int32_t(right - stackRight) > 0) stackRight = right;
      return s;
    }
  }
}

}  // namespace netstack::testing
