// Super-packets of a TUN with the virtio-net header: checksums left for the
// receiver to finish, and TCP segments of up to 64 KiB the receiver splits
// into MTU-sized ones or hands on whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/netstack/packet.h"

namespace netstack {

// struct virtio_net_hdr, little-endian as a TUN on this host gives it.
struct VnetHeader {
  static constexpr size_t kSize = 10;
  static constexpr uint8_t kNeedsChecksum = 1;
  static constexpr uint8_t kGsoNone = 0, kGsoTcp4 = 1, kGsoTcp6 = 4, kGsoEcn = 0x80;
  uint8_t flags = 0;
  uint8_t gsoType = kGsoNone;
  uint16_t hdrLen = 0, gsoSize = 0, csumStart = 0, csumOffset = 0;

  static VnetHeader parse(const uint8_t* p);
  void write(uint8_t* p) const;
};

// Finishes a checksum the sender left partial: the one's complement sum of
// pkt from csumStart, folded into the field at csumStart + csumOffset (which
// holds the pseudo-header's sum). False when the offsets lie outside pkt.
bool finishChecksum(std::span<uint8_t> pkt, size_t csumStart, size_t csumOffset);

// Splits a TCP super-packet (IPv4 or IPv6, no extension headers) into
// segments of at most mss payload bytes with their own headers and
// checksums; FIN and PSH stay on the last, CWR on the first. Appends to out.
// False for anything that is not such a packet.
bool splitTcp(std::span<const uint8_t> pkt, size_t mss, std::vector<Packet>& out);

// Payload bytes of a plain TCP packet; 0 for anything else.
size_t tcpPayloadSize(std::span<const uint8_t> pkt);

// Whether b's segment continues a's in one flow, so that the two can travel
// as one super-packet; a's payload must be exactly mss bytes.
bool canCoalesceTcp(std::span<const uint8_t> a, std::span<const uint8_t> b, size_t mss);

}  // namespace netstack
