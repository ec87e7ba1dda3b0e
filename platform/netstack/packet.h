// Parsing and building of IPv4, IPv6, TCP, UDP and ICMP packets.
//
// Parsers check lengths and checksums and refuse anything malformed by
// returning false; they never read past the span they are given.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/netstack/address.h"

namespace netstack {

constexpr uint8_t kProtoIcmp = 1;
constexpr uint8_t kProtoTcp = 6;
constexpr uint8_t kProtoUdp = 17;
constexpr uint8_t kProtoIcmp6 = 58;

constexpr size_t kIpv4HeaderLen = 20;
constexpr size_t kIpv6HeaderLen = 40;
constexpr size_t kTcpHeaderLen = 20;
constexpr size_t kUdpHeaderLen = 8;

struct IpPacket {
  base::ipAddress src, dst;
  uint8_t proto = 0;  // transport protocol, after IPv6 extension headers
  uint8_t ttl = 0;
  std::span<const uint8_t> whole;    // the packet as received, trimmed to its stated length
  std::span<const uint8_t> payload;  // transport bytes, or this fragment's bytes
  bool fragment = false;
  uint32_t fragId = 0;
  uint32_t fragOffset = 0;  // bytes
  bool moreFragments = false;
  // The transport checksum needs no check here: the packet was built on this
  // machine and its sender left the checksum to offload (never filled in).
  bool checksumTrusted = false;
};

bool parseIpPacket(std::span<const uint8_t> pkt, IpPacket& out);
// Walks IPv6 extension headers that may follow a reassembled fragment.
bool skipIpv6Extensions(uint8_t& next, std::span<const uint8_t>& data);

constexpr uint8_t kTcpFin = 0x01;
constexpr uint8_t kTcpSyn = 0x02;
constexpr uint8_t kTcpRst = 0x04;
constexpr uint8_t kTcpPsh = 0x08;
constexpr uint8_t kTcpAck = 0x10;

// A SACK block (RFC 2018): the sequence range [left, right) is held.
struct SackBlock {
  uint32_t left = 0, right = 0;
};
constexpr size_t kMaxSackBlocks = 4;

// Timestamps (RFC 7323).
struct TcpTimestamp {
  uint32_t val = 0, ecr = 0;
};

struct TcpHeader {
  uint16_t srcPort = 0, dstPort = 0;
  uint32_t seq = 0, ack = 0;
  uint8_t flags = 0;
  uint16_t window = 0;
  uint16_t mss = 0;  // 0 when absent
  int wscale = -1;   // -1 when absent
  bool sackPermitted = false;
  std::optional<TcpTimestamp> ts;
  size_t sackCount = 0;
  std::array<SackBlock, kMaxSackBlocks> sack{};
  std::span<const uint8_t> payload;
};

// Without verify the checksum is taken as it is (a packet whose checksum is trusted).
bool parseTcp(const base::ipAddress& src, const base::ipAddress& dst, std::span<const uint8_t> seg,
              TcpHeader& out, bool verify = true);

struct UdpHeader {
  uint16_t srcPort = 0, dstPort = 0;
  std::span<const uint8_t> payload;
};

bool parseUdp(const base::ipAddress& src, const base::ipAddress& dst, std::span<const uint8_t> seg,
              UdpHeader& out, bool verify = true);

using Packet = std::vector<uint8_t>;

struct TcpOut {
  uint16_t srcPort = 0, dstPort = 0;
  uint32_t seq = 0, ack = 0;
  uint8_t flags = 0;
  uint16_t window = 0;
  uint16_t mss = 0;  // sent as an option when not 0
  int wscale = -1;   // sent as an option when not negative
  bool sackPermitted = false;
  std::optional<TcpTimestamp> ts;
  size_t sackCount = 0;  // blocks that fit beside the other options are sent
  std::array<SackBlock, kMaxSackBlocks> sack{};
};
// Option bytes a timestamp takes in every segment once agreed.
constexpr size_t kTcpTimestampLen = 12;

// A TCP segment in an IP packet; the payload may come in two pieces (a ring buffer's wrap).
Packet buildTcpPacket(const base::ipAddress& src, const base::ipAddress& dst, const TcpOut& h,
                      std::span<const uint8_t> part1 = {}, std::span<const uint8_t> part2 = {});
// A UDP datagram, split into IP fragments when it does not fit the MTU.
std::vector<Packet> buildUdpPackets(const Endpoint& src, const Endpoint& dst,
                                    std::span<const uint8_t> payload, size_t mtu);
// An ICMP or ICMPv6 error about a received packet, sent from src.
Packet buildIcmpError(const base::ipAddress& src, const IpPacket& about, uint8_t type, uint8_t code,
                      uint32_t extra = 0);
Packet buildEchoReply(const IpPacket& request);

constexpr uint8_t kIcmpEchoReply = 0;
constexpr uint8_t kIcmpUnreachable = 3;
constexpr uint8_t kIcmpEcho = 8;
constexpr uint8_t kIcmpTimeExceeded = 11;
constexpr uint8_t kIcmpCodePortUnreachable = 3;
constexpr uint8_t kIcmpCodeFragNeeded = 4;
constexpr uint8_t kIcmp6Unreachable = 1;
constexpr uint8_t kIcmp6PacketTooBig = 2;
constexpr uint8_t kIcmp6TimeExceeded = 3;
constexpr uint8_t kIcmp6Echo = 128;
constexpr uint8_t kIcmp6EchoReply = 129;
constexpr uint8_t kIcmp6CodePortUnreachable = 4;

}  // namespace netstack
