#include "testbed/leakwatch/packet.h"

#include <array>
#include <cstring>

#include "base/format.h"

namespace tessaline::testbed {
namespace {

constexpr uint16_t kEtherIpv4 = 0x0800, kEtherIpv6 = 0x86DD, kEtherArp = 0x0806;
constexpr uint8_t kTcp = 6, kUdp = 17, kIcmp = 1, kIcmp6 = 58;

uint16_t be16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}

// Type, code, checksum, unused, then the offending IPv4 header and at least
// its first eight bytes beyond.
void decodeUnreachableQuote(PacketInfo& p, std::span<const uint8_t> icmp) {
  constexpr uint8_t kDestinationUnreachable = 3;
  if (icmp.size() < 8 + 20 || icmp[0] != kDestinationUnreachable) return;
  auto q = icmp.subspan(8);
  size_t ihl = static_cast<size_t>(q[0] & 0x0F) * 4;
  if ((q[0] >> 4) != 4 || ihl < 20 || q.size() < ihl + 4) return;
  if (q[9] != kTcp && q[9] != kUdp) return;
  p.hasQuotedSource = true;
  p.quotedSrc = base::ipAddress::v4(q[12], q[13], q[14], q[15]);
  p.quotedSrcPort = be16(q, ihl);
}

void decodeTransport(PacketInfo& p, std::span<const uint8_t> l4) {
  if (p.protocol == kTcp || p.protocol == kUdp) {
    if (l4.size() < 4) {
      p.truncated = true;
      return;
    }
    p.hasPorts = true;
    p.srcPort = be16(l4, 0);
    p.dstPort = be16(l4, 2);
  } else if (p.protocol == kIcmp6) {
    if (l4.empty()) {
      p.truncated = true;
      return;
    }
    p.hasIcmp6Type = true;
    p.icmp6Type = l4[0];
  } else if (p.protocol == kIcmp) {
    decodeUnreachableQuote(p, l4);
  }
}

void decodeIpv4(PacketInfo& p, std::span<const uint8_t> b) {
  p.family = PacketFamily::ipv4;
  if (b.size() < 20 || (b[0] >> 4) != 4) {
    p.truncated = true;
    return;
  }
  size_t ihl = static_cast<size_t>(b[0] & 0x0F) * 4;
  p.hopLimit = b[8];
  p.protocol = b[9];
  p.src = base::ipAddress::v4(b[12], b[13], b[14], b[15]);
  p.dst = base::ipAddress::v4(b[16], b[17], b[18], b[19]);
  bool laterFragment = (be16(b, 6) & 0x1FFF) != 0;
  if (ihl < 20 || ihl > b.size()) {
    p.truncated = true;
  } else if (!laterFragment) {
    decodeTransport(p, b.subspan(ihl));
  }
}

base::ipAddress v6At(std::span<const uint8_t> b, size_t at) {
  std::array<uint8_t, 16> a;
  std::memcpy(a.data(), b.data() + at, 16);
  return base::ipAddress::v6(a);
}

// Walks the extension headers (hop-by-hop options carry MLD's router alert)
// to the upper-layer header.
void decodeIpv6(PacketInfo& p, std::span<const uint8_t> b) {
  p.family = PacketFamily::ipv6;
  if (b.size() < 40 || (b[0] >> 4) != 6) {
    p.truncated = true;
    return;
  }
  p.hopLimit = b[7];
  p.src = v6At(b, 8);
  p.dst = v6At(b, 24);
  uint8_t next = b[6];
  size_t off = 40;
  for (int guard = 0; guard < 16; ++guard) {
    if (next == 0 || next == 43 || next == 60 || next == 44 || next == 51) {
      if (off + 8 > b.size()) break;
      size_t len = next == 44   ? 8
                   : next == 51 ? (static_cast<size_t>(b[off + 1]) + 2) * 4
                                : (static_cast<size_t>(b[off + 1]) + 1) * 8;
      bool laterFragment = next == 44 && (be16(b, off + 2) & 0xFFF8) != 0;
      next = b[off];
      off += len;
      if (laterFragment) {
        p.protocol = next;
        return;
      }
      continue;
    }
    p.protocol = next;
    if (off > b.size()) break;
    decodeTransport(p, b.subspan(off));
    return;
  }
  p.truncated = true;
}

const char* protocolName(uint8_t protocol) {
  switch (protocol) {
    case kTcp:
      return "tcp";
    case kUdp:
      return "udp";
    case kIcmp:
      return "icmp";
    case kIcmp6:
      return "icmp6";
    default:
      return nullptr;
  }
}

std::string endpoint(const base::ipAddress& a, bool hasPort, uint16_t port) {
  if (!hasPort) return a.String();
  return a.is6() ? base::sprintf("[%s]:%d", a.String(), port)
                 : base::sprintf("%s:%d", a.String(), port);
}

}  // namespace

PacketInfo decodePacket(uint16_t etherType, std::span<const uint8_t> bytes) {
  PacketInfo p;
  p.etherType = etherType;
  p.length = bytes.size();
  if (etherType == kEtherIpv4) {
    decodeIpv4(p, bytes);
  } else if (etherType == kEtherIpv6) {
    decodeIpv6(p, bytes);
  } else if (etherType == kEtherArp) {
    p.family = PacketFamily::arp;
  }
  return p;
}

std::string PacketInfo::String() const {
  std::string out;
  switch (family) {
    case PacketFamily::arp:
      return base::sprintf("arp len %d", length);
    case PacketFamily::other:
      return base::sprintf("ethertype 0x%04x len %d", etherType, length);
    case PacketFamily::ipv4:
      out = "ipv4 ";
      break;
    case PacketFamily::ipv6:
      out = "ipv6 ";
      break;
  }
  const char* name = protocolName(protocol);
  out += name ? std::string(name) : base::sprintf("proto %d", protocol);
  out += " " + endpoint(src, hasPorts, srcPort) + " > " + endpoint(dst, hasPorts, dstPort);
  if (hasIcmp6Type) out += base::sprintf(" type %d", icmp6Type);
  out += base::sprintf(" len %d", length);
  if (truncated) out += " truncated";
  return out;
}

}  // namespace tessaline::testbed
