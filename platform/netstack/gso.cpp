#include "platform/netstack/gso.h"

#include <algorithm>
#include <cstring>

#include "platform/netstack/byte_order.h"
#include "platform/netstack/checksum.h"

namespace netstack {
namespace {

uint16_t le16(const uint8_t* p) {
  return uint16_t(p[0] | p[1] << 8);
}
void putLe16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}

// Where the IP and TCP headers of a plain TCP packet end.
struct TcpLayout {
  bool v6 = false;
  size_t ipLen = 0, tcpLen = 0, total = 0;
};

bool tcpLayout(std::span<const uint8_t> pkt, TcpLayout& l) {
  if (pkt.empty()) return false;
  if ((pkt[0] >> 4) == 4) {
    if (pkt.size() < kIpv4HeaderLen) return false;
    l.ipLen = size_t(pkt[0] & 0x0f) * 4;
    l.total = get16(pkt.data() + 2);
    if (l.ipLen < kIpv4HeaderLen || pkt[9] != kProtoTcp) return false;
    if (get16(pkt.data() + 6) & 0x3fff) return false;  // a fragment
  } else if ((pkt[0] >> 4) == 6) {
    if (pkt.size() < kIpv6HeaderLen || pkt[6] != kProtoTcp) return false;
    l.v6 = true;
    l.ipLen = kIpv6HeaderLen;
    l.total = kIpv6HeaderLen + get16(pkt.data() + 4);
  } else {
    return false;
  }
  if (l.total > pkt.size() || l.total < l.ipLen + kTcpHeaderLen) return false;
  l.tcpLen = size_t(pkt[l.ipLen + 12] >> 4) * 4;
  return l.tcpLen >= kTcpHeaderLen && l.ipLen + l.tcpLen <= l.total;
}

}  // namespace

VnetHeader VnetHeader::parse(const uint8_t* p) {
  return {p[0], p[1], le16(p + 2), le16(p + 4), le16(p + 6), le16(p + 8)};
}

void VnetHeader::write(uint8_t* p) const {
  p[0] = flags;
  p[1] = gsoType;
  putLe16(p + 2, hdrLen);
  putLe16(p + 4, gsoSize);
  putLe16(p + 6, csumStart);
  putLe16(p + 8, csumOffset);
}

bool finishChecksum(std::span<uint8_t> pkt, size_t csumStart, size_t csumOffset) {
  if (csumStart > pkt.size() || csumOffset + 2 > pkt.size() - csumStart) return false;
  uint8_t* field = pkt.data() + csumStart + csumOffset;
  // The field already holds the pseudo-header's sum, so it is summed as found.
  uint16_t sum = checksumFold(checksumAdd(0, pkt.data() + csumStart, pkt.size() - csumStart));
  put16(field, sum);
  return true;
}

bool splitTcp(std::span<const uint8_t> pkt, size_t mss, std::vector<Packet>& out) {
  TcpLayout l;
  if (mss == 0 || !tcpLayout(pkt, l)) return false;
  size_t hdr = l.ipLen + l.tcpLen;
  auto payload = pkt.subspan(hdr, l.total - hdr);
  const uint8_t* tcp = pkt.data() + l.ipLen;
  uint32_t seq = get32(tcp + 4);
  uint8_t flags = tcp[13];
  uint16_t id = l.v6 ? 0 : get16(pkt.data() + 4);
  base::ipAddress src = l.v6 ? ipFromWire6(pkt.data() + 8) : ipFromWire4(pkt.data() + 12);
  base::ipAddress dst = l.v6 ? ipFromWire6(pkt.data() + 24) : ipFromWire4(pkt.data() + 16);
  size_t off = 0;
  do {
    size_t n = std::min(mss, payload.size() - off);
    bool last = off + n == payload.size();
    Packet p(hdr + n);
    std::memcpy(p.data(), pkt.data(), hdr);
    std::memcpy(p.data() + hdr, payload.data() + off, n);
    if (l.v6) {
      put16(p.data() + 4, uint16_t(l.tcpLen + n));
    } else {
      put16(p.data() + 2, uint16_t(hdr + n));
      put16(p.data() + 4, uint16_t(id + out.size()));
      put16(p.data() + 10, 0);
      put16(p.data() + 10, checksumFold(checksumAdd(0, p.data(), l.ipLen)));
    }
    uint8_t* t = p.data() + l.ipLen;
    put32(t + 4, seq + uint32_t(off));
    uint8_t f = flags;
    if (!last) f &= uint8_t(~(kTcpFin | kTcpPsh));
    if (off != 0) f &= uint8_t(~0x80);  // CWR
    t[13] = f;
    put16(t + 16, 0);
    put16(t + 16, transportChecksum(src, dst, kProtoTcp, t, l.tcpLen + n));
    out.push_back(std::move(p));
    off += n;
  } while (off < payload.size());
  return true;
}

size_t tcpPayloadSize(std::span<const uint8_t> pkt) {
  TcpLayout l;
  return tcpLayout(pkt, l) ? l.total - l.ipLen - l.tcpLen : 0;
}

bool canCoalesceTcp(std::span<const uint8_t> a, std::span<const uint8_t> b, size_t mss) {
  TcpLayout la, lb;
  if (!tcpLayout(a, la) || !tcpLayout(b, lb) || la.v6 != lb.v6) return false;
  if (la.ipLen != lb.ipLen || la.tcpLen != lb.tcpLen) return false;
  size_t hdr = la.ipLen + la.tcpLen;
  if (la.total - hdr != mss || lb.total == hdr) return false;
  const uint8_t *ta = a.data() + la.ipLen, *tb = b.data() + lb.ipLen;
  // Only plain data: anything else must reach the peer on its own.
  if ((ta[13] & ~kTcpAck) != 0 || (tb[13] & ~(kTcpAck | kTcpPsh)) != 0) return false;
  if (get32(tb + 4) != get32(ta + 4) + uint32_t(mss)) return false;
  size_t addrAt = la.v6 ? 8 : 12, addrLen = la.v6 ? 32 : 8;
  if (std::memcmp(a.data() + addrAt, b.data() + addrAt, addrLen) != 0) return false;
  // Ports, acknowledgement and window (bytes 0-3, 8-11, 14-15), and the options.
  return std::memcmp(ta, tb, 4) == 0 && std::memcmp(ta + 8, tb + 8, 4) == 0 &&
         std::memcmp(ta + 14, tb + 14, 2) == 0 &&
         std::memcmp(ta + kTcpHeaderLen, tb + kTcpHeaderLen, la.tcpLen - kTcpHeaderLen) == 0;
}

}  // namespace netstack
