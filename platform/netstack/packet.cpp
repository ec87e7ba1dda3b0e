/*
 * Reads raw IP bytes into parsed headers and builds whole packets ready to send. Inbound,
 * parseIpPacket checks the IP header and finds the transport bytes, which parseTcp or parseUdp
 * then take together with the addresses their checksum's pseudo-header needs. Parsed payloads are
 * spans into the caller's bytes, so those bytes must outlive them. Outbound, the builders get
 * their IP header from appendIpHeader and fill in the transport checksum once everything it covers
 * is in place. The one state kept between calls is the atomic counter for IP identification.
 */
#include "platform/netstack/packet.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "platform/netstack/byte_order.h"
#include "platform/netstack/checksum.h"

namespace netstack {
namespace {

// Relaxed order is enough, as only distinct values matter and no other data hangs on them. IPv4
// headers take the low 16 bits, which repeat after 65536 draws; IPv6 fragments take all 32.
std::atomic<uint32_t> nextIpId{0x1234};

// Appends an IP header for payloadLen bytes of proto.
void appendIpHeader(Packet& out, const base::ipAddress& src, const base::ipAddress& dst,
                    uint8_t proto, size_t payloadLen, bool dontFragment) {
  // src alone picks the family, so dst must be of the same one. The length field has 16 bits:
  // payloadLen must fit it, on IPv4 together with the 20 header bytes.
  size_t at = out.size();
  if (!src.is6()) {
    out.resize(at + kIpv4HeaderLen);
    uint8_t* h = out.data() + at;
    h[0] = 0x45;
    h[1] = 0;
    put16(h + 2, uint16_t(kIpv4HeaderLen + payloadLen));
    put16(h + 4, uint16_t(nextIpId.fetch_add(1, std::memory_order_relaxed)));
    put16(h + 6, dontFragment ? 0x4000 : 0);
    h[8] = 64;
    h[9] = proto;
    // The sum runs over its own field too, so that must be 0 until the result goes in.
    put16(h + 10, 0);
    std::memcpy(h + 12, src.bytes().data(), 4);
    std::memcpy(h + 16, dst.bytes().data(), 4);
    put16(h + 10, checksumFold(checksumAdd(0, h, kIpv4HeaderLen)));
  } else {
    out.resize(at + kIpv6HeaderLen);
    uint8_t* h = out.data() + at;
    put32(h, 0x60000000);
    put16(h + 4, uint16_t(payloadLen));
    h[6] = proto;
    h[7] = 64;
    std::memcpy(h + 8, src.bytes().data(), 16);
    std::memcpy(h + 24, dst.bytes().data(), 16);
  }
}

}  // namespace

// Moves next and data forward in place; on true, next names what data now starts with. At most
// seven headers are passed, an eighth ends in false, which bounds the work for one packet.
bool skipIpv6Extensions(uint8_t& next, std::span<const uint8_t>& data) {
  // Hop-by-hop, routing and destination options carry no meaning for an end host here.
  for (int guard = 0; guard < 8; ++guard) {
    if (next != 0 && next != 43 && next != 60) return true;
    if (data.size() < 8) return false;
    if (next == 43 && data[3] != 0) return false;  // unprocessed routing segments left
    // The length byte counts 8-byte units beyond the first: 0 means 8 bytes, 2 means 24.
    size_t len = (size_t(data[1]) + 1) * 8;
    if (len > data.size()) return false;
    next = data[0];
    data = data.subspan(len);
  }
  return false;
}

// On false, out may be partly filled and must not be used.
bool parseIpPacket(std::span<const uint8_t> pkt, IpPacket& out) {
  out = IpPacket{};
  if (pkt.empty()) return false;
  uint8_t version = pkt[0] >> 4;
  if (version == 4) {
    if (pkt.size() < kIpv4HeaderLen) return false;
    // The low nibble counts 32-bit words: 0x45 gives 20 bytes, 0x46 gives 24, the last 4 being
    // options that are summed but not read.
    size_t ihl = size_t(pkt[0] & 0x0f) * 4;
    size_t total = get16(pkt.data() + 2);
    if (ihl < kIpv4HeaderLen || total < ihl || total > pkt.size()) return false;
    // Summed with its checksum field included, an intact header folds to 0.
    if (checksumFold(checksumAdd(0, pkt.data(), ihl)) != 0) return false;
    out.whole = pkt.first(total);
    out.src = ipFromWire4(pkt.data() + 12);
    out.dst = ipFromWire4(pkt.data() + 16);
    out.proto = pkt[9];
    out.ttl = pkt[8];
    uint16_t frag = get16(pkt.data() + 6);
    if (frag & 0x8000) return false;  // reserved bit
    out.moreFragments = frag & 0x2000;
    // The offset counts 8-byte units: a field of 0x20b9 has the more-fragments bit and 0xb9 = 185,
    // so this piece starts at byte 1480.
    out.fragOffset = uint32_t(frag & 0x1fff) * 8;
    out.fragment = out.moreFragments || out.fragOffset != 0;
    out.fragId = get16(pkt.data() + 4);
    out.payload = pkt.subspan(ihl, total - ihl);
    return true;
  }
  if (version == 6) {
    if (pkt.size() < kIpv6HeaderLen) return false;
    size_t total = kIpv6HeaderLen + get16(pkt.data() + 4);
    if (total > pkt.size()) return false;  // jumbograms are not used on a tunnel
    out.whole = pkt.first(total);
    out.src = ipFromWire6(pkt.data() + 8);
    out.dst = ipFromWire6(pkt.data() + 24);
    out.ttl = pkt[7];
    uint8_t next = pkt[6];
    auto data = pkt.subspan(kIpv6HeaderLen, total - kIpv6HeaderLen);
    if (!skipIpv6Extensions(next, data)) return false;
    if (next == 44) {
      if (data.size() < 8) return false;
      uint16_t off = get16(data.data() + 2);
      // Unlike in IPv4, the offset sits above three low bits, the lowest being the more flag:
      // 0x05a9 gives 181 * 8 = 1448 with more to follow.
      out.fragOffset = uint32_t(off >> 3) * 8;
      out.moreFragments = off & 1;
      out.fragId = get32(data.data() + 4);
      next = data[0];
      data = data.subspan(8);
      // An atomic fragment is a whole packet.
      out.fragment = out.moreFragments || out.fragOffset != 0;
      // A true fragment may hold just a piece of the headers that follow, so they are left
      // unwalked here and proto is what the fragment header named.
      if (!out.fragment && !skipIpv6Extensions(next, data)) return false;
    }
    out.proto = next;
    out.payload = data;
    return true;
  }
  return false;
}

bool parseTcp(const base::ipAddress& src, const base::ipAddress& dst, std::span<const uint8_t> seg,
              TcpHeader& out, bool verify) {
  out = TcpHeader{};
  if (seg.size() < kTcpHeaderLen) return false;
  size_t off = size_t(seg[12] >> 4) * 4;
  if (off < kTcpHeaderLen || off > seg.size()) return false;
  if (verify && transportChecksum(src, dst, kProtoTcp, seg.data(), seg.size()) != 0) return false;
  out.srcPort = get16(seg.data());
  out.dstPort = get16(seg.data() + 2);
  out.seq = get32(seg.data() + 4);
  out.ack = get32(seg.data() + 8);
  // Keeps the low six flags; the two ECN bits above them are dropped.
  out.flags = seg[13] & 0x3f;
  out.window = get16(seg.data() + 14);
  // Kinds 0 and 1 are single bytes; the others carry a length that includes their own two bytes. A
  // length under 2 is refused, since 0 would leave i where it is forever. A known kind with an
  // unexpected length is stepped over, not refused.
  for (size_t i = kTcpHeaderLen; i < off;) {
    uint8_t kind = seg[i];
    if (kind == 0) break;
    if (kind == 1) {
      ++i;
      continue;
    }
    if (i + 1 >= off) return false;
    size_t len = seg[i + 1];
    if (len < 2 || i + len > off) return false;
    if (kind == 2 && len == 4) out.mss = get16(seg.data() + i + 2);
    if (kind == 3 && len == 3) out.wscale = std::min<int>(seg[i + 2], 14);
    if (kind == 4 && len == 2) out.sackPermitted = true;
    if (kind == 8 && len == 10) {
      out.ts = TcpTimestamp{get32(seg.data() + i + 2), get32(seg.data() + i + 6)};
    }
    if (kind == 5 && len >= 10 && (len - 2) % 8 == 0) {
      // Blocks take 8 bytes each after kind and length: a length of 26 gives 3.
      out.sackCount = std::min<size_t>((len - 2) / 8, kMaxSackBlocks);
      for (size_t b = 0; b < out.sackCount; ++b) {
        out.sack[b] = {get32(seg.data() + i + 2 + 8 * b), get32(seg.data() + i + 6 + 8 * b)};
      }
    }
    i += len;
  }
  out.payload = seg.subspan(off);
  return true;
}

bool parseUdp(const base::ipAddress& src, const base::ipAddress& dst, std::span<const uint8_t> seg,
              UdpHeader& out, bool verify) {
  out = UdpHeader{};
  if (seg.size() < kUdpHeaderLen) return false;
  // The length in the header rules: bytes of seg beyond it are neither summed nor handed on.
  size_t len = get16(seg.data() + 4);
  if (len < kUdpHeaderLen || len > seg.size()) return false;
  uint16_t sum = get16(seg.data() + 6);
  // A zero checksum means none was computed; IPv6 forbids that.
  bool bad = sum == 0 ? dst.is6() : transportChecksum(src, dst, kProtoUdp, seg.data(), len) != 0;
  if (verify && bad) return false;
  out.srcPort = get16(seg.data());
  out.dstPort = get16(seg.data() + 2);
  out.payload = seg.subspan(kUdpHeaderLen, len - kUdpHeaderLen);
  return true;
}

Packet buildTcpPacket(const base::ipAddress& src, const base::ipAddress& dst, const TcpOut& h,
                      std::span<const uint8_t> part1, std::span<const uint8_t> part2) {
  // Each option is written padded to a multiple of 4 bytes, because the header length in t[12]
  // counts whole words.
  size_t optLen = (h.mss ? 4 : 0) + (h.wscale >= 0 ? 4 : 0) + (h.sackPermitted ? 4 : 0) +
                  (h.ts ? kTcpTimestampLen : 0);
  // Options may take 40 bytes, and SACK costs 4 plus 8 per block. Beside timestamps (12) there is
  // room for 24 / 8 = 3 blocks, beside all the others (24) for 1. optLen is at most 24 here, so
  // the subtraction cannot wrap.
  size_t sacks = std::min({h.sackCount, kMaxSackBlocks, (40 - optLen - 4) / 8});
  if (sacks) optLen += 4 + 8 * sacks;
  size_t segLen = kTcpHeaderLen + optLen + part1.size() + part2.size();
  Packet out;
  out.reserve((src.is6() ? kIpv6HeaderLen : kIpv4HeaderLen) + segLen);
  appendIpHeader(out, src, dst, kProtoTcp, segLen, true);
  size_t at = out.size();
  out.resize(at + kTcpHeaderLen + optLen);
  uint8_t* t = out.data() + at;
  put16(t, h.srcPort);
  put16(t + 2, h.dstPort);
  put32(t + 4, h.seq);
  put32(t + 8, h.ack);
  t[12] = uint8_t((kTcpHeaderLen + optLen) / 4) << 4;
  t[13] = h.flags;
  put16(t + 14, h.window);
  put16(t + 16, 0);
  put16(t + 18, 0);
  uint8_t* o = t + kTcpHeaderLen;
  if (h.mss) {
    o[0] = 2;
    o[1] = 4;
    put16(o + 2, h.mss);
    o += 4;
  }
  if (h.wscale >= 0) {
    o[0] = 1;
    o[1] = 3;
    o[2] = 3;
    o[3] = uint8_t(h.wscale);
    o += 4;
  }
  if (h.sackPermitted) {
    o[0] = o[1] = 1;
    o[2] = 4;
    o[3] = 2;
    o += 4;
  }
  if (h.ts) {
    o[0] = o[1] = 1;
    o[2] = 8;
    o[3] = 10;
    put32(o + 4, h.ts->val);
    put32(o + 8, h.ts->ecr);
    o += kTcpTimestampLen;
  }
  if (sacks) {
    o[0] = o[1] = 1;
    o[2] = 5;
    o[3] = uint8_t(2 + 8 * sacks);
    for (size_t b = 0; b < sacks; ++b) {
      put32(o + 4 + 8 * b, h.sack[b].left);
      put32(o + 8 + 8 * b, h.sack[b].right);
    }
  }
  out.insert(out.end(), part1.begin(), part1.end());
  out.insert(out.end(), part2.begin(), part2.end());
  // The sum covers header, options and payload, so it follows both inserts, with its own field
  // still 0.
  t = out.data() + at;
  put16(t + 16, transportChecksum(src, dst, kProtoTcp, t, segLen));
  return out;
}

std::vector<Packet> buildUdpPackets(const Endpoint& src, const Endpoint& dst,
                                    std::span<const uint8_t> payload, size_t mtu) {
  size_t segLen = kUdpHeaderLen + payload.size();
  std::vector<uint8_t> seg(segLen);
  put16(seg.data(), src.port);
  put16(seg.data() + 2, dst.port);
  put16(seg.data() + 4, uint16_t(segLen));
  std::copy(payload.begin(), payload.end(), seg.begin() + kUdpHeaderLen);
  // Summed over the whole datagram before any split, as only the first fragment carries the UDP
  // header. A result of 0 goes out as 0xffff, since 0 would say that no checksum was computed.
  uint16_t sum = transportChecksum(src.addr, dst.addr, kProtoUdp, seg.data(), segLen);
  put16(seg.data() + 6, sum == 0 ? 0xffff : sum);

  size_t ipLen = src.addr.is6() ? kIpv6HeaderLen : kIpv4HeaderLen;
  std::vector<Packet> out;
  if (ipLen + segLen <= mtu) {
    Packet p;
    p.reserve(ipLen + segLen);
    appendIpHeader(p, src.addr, dst.addr, kProtoUdp, segLen, false);
    p.insert(p.end(), seg.begin(), seg.end());
    out.push_back(std::move(p));
    return out;
  }
  // Fragments carry multiples of 8 bytes except the last.
  size_t fragHdr = src.addr.is6() ? 8 : 0;
  // With an MTU of 1500 this is 1480 for IPv4 and 1452 rounded down to 1448 for IPv6. The MTU must
  // leave at least 8 bytes after the headers, or the loop would not advance.
  size_t chunk = (mtu - ipLen - fragHdr) & ~size_t(7);
  // Drawn once: the receiver joins fragments by their common id.
  uint32_t id = nextIpId.fetch_add(1, std::memory_order_relaxed);
  for (size_t off = 0; off < segLen; off += chunk) {
    size_t n = std::min(chunk, segLen - off);
    bool more = off + n < segLen;
    Packet p;
    if (!src.addr.is6()) {
      appendIpHeader(p, src.addr, dst.addr, kProtoUdp, n, false);
      // appendIpHeader drew an id of its own and summed the header without fragment fields, so
      // both are replaced and the checksum is made anew.
      put16(p.data() + 4, uint16_t(id));
      put16(p.data() + 6, uint16_t((more ? 0x2000 : 0) | (off / 8)));
      put16(p.data() + 10, 0);
      put16(p.data() + 10, checksumFold(checksumAdd(0, p.data(), kIpv4HeaderLen)));
    } else {
      appendIpHeader(p, src.addr, dst.addr, 44, n + 8, false);
      size_t at = p.size();
      p.resize(at + 8);
      p[at] = kProtoUdp;
      p[at + 1] = 0;
      // off is a multiple of 8, which leaves its low bits free for the more flag.
      put16(p.data() + at + 2, uint16_t(off | (more ? 1 : 0)));
      put32(p.data() + at + 4, id);
    }
    p.insert(p.end(), seg.begin() + long(off), seg.begin() + long(off + n));
    out.push_back(std::move(p));
  }
  return out;
}

Packet buildIcmpError(const base::ipAddress& src, const IpPacket& about, uint8_t type, uint8_t code,
                      uint32_t extra) {
  // Quote as much of the offending packet as the minimum MTU allows.
  size_t ipLen = src.is6() ? kIpv6HeaderLen : kIpv4HeaderLen;
  size_t limit = src.is6() ? 1280 : 576;
  // At most 548 bytes for IPv4 and 1232 for IPv6, after the IP header and 8 bytes of ICMP.
  size_t quote = std::min(about.whole.size(), limit - ipLen - 8);
  size_t len = 8 + quote;
  Packet p;
  p.reserve(ipLen + len);
  appendIpHeader(p, src, about.src, src.is6() ? kProtoIcmp6 : kProtoIcmp, len, false);
  size_t at = p.size();
  p.resize(at + 8);
  p[at] = type;
  p[at + 1] = code;
  put32(p.data() + at + 4, extra);
  p.insert(p.end(), about.whole.begin(), about.whole.begin() + long(quote));
  // ICMPv6 sums a pseudo-header with the addresses; ICMP for IPv4 sums its message alone.
  uint16_t sum = src.is6() ? transportChecksum(src, about.src, kProtoIcmp6, p.data() + at, len)
                           : checksumFold(checksumAdd(0, p.data() + at, len));
  put16(p.data() + at + 2, sum);
  return p;
}

// Identifier, sequence number and data go back as they came, with the addresses swapped. The
// payload must hold at least the type, code and checksum bytes, which are written without a length
// check.
Packet buildEchoReply(const IpPacket& request) {
  size_t len = request.payload.size();
  Packet p;
  appendIpHeader(p, request.dst, request.src, request.dst.is6() ? kProtoIcmp6 : kProtoIcmp, len,
                 false);
  size_t at = p.size();
  p.insert(p.end(), request.payload.begin(), request.payload.end());
  p[at] = request.dst.is6() ? kIcmp6EchoReply : kIcmpEchoReply;
  // The copied bytes still hold the request's checksum, which would spoil the new sum.
  put16(p.data() + at + 2, 0);
  uint16_t sum = request.dst.is6()
                     ? transportChecksum(request.dst, request.src, kProtoIcmp6, p.data() + at, len)
                     : checksumFold(checksumAdd(0, p.data() + at, len));
  put16(p.data() + at + 2, sum);
  return p;
}

}  // namespace netstack
