// One captured frame's network and transport headers, decoded far enough to
// classify it and to quote it on one line.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/ip_address.h"

namespace tessaline::testbed {

enum class PacketFamily { ipv4, ipv6, arp, other };

struct PacketInfo {
  PacketFamily family = PacketFamily::other;
  uint16_t etherType = 0;
  uint8_t protocol = 0;  // the upper-layer protocol after IPv6 extension headers
  base::ipAddress src, dst;
  bool hasPorts = false;  // TCP or UDP with its ports in the capture
  uint16_t srcPort = 0, dstPort = 0;
  uint8_t hopLimit = 0;  // IPv4 TTL or IPv6 hop limit
  bool hasIcmp6Type = false;
  uint8_t icmp6Type = 0;
  // An ICMPv4 destination unreachable: the source of the packet it quotes.
  bool hasQuotedSource = false;
  base::ipAddress quotedSrc;
  uint16_t quotedSrcPort = 0;
  size_t length = 0;  // bytes from the network header on
  bool truncated = false;
  // "ipv4 udp 192.168.1.2:40312 > 198.51.100.53:53 len 45".
  std::string String() const;
};

// Decodes a frame given from its network header on (a cooked AF_PACKET
// capture), etherType in host order.
PacketInfo decodePacket(uint16_t etherType, std::span<const uint8_t> bytes);

}  // namespace tessaline::testbed
