// The Internet checksum (RFC 1071) and the pseudo-headers of TCP, UDP and ICMPv6.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/netstack/address.h"

namespace netstack {

// Adds bytes to a running one's complement sum; only the last piece may be odd.
uint32_t checksumAdd(uint32_t sum, const uint8_t* p, size_t n);
uint16_t checksumFold(uint32_t sum);  // final complement
uint32_t pseudoHeaderSum(const base::ipAddress& src, const base::ipAddress& dst, uint8_t proto,
                         uint32_t len);
// Checksum over pseudo-header and segment; 0 when a received segment is intact.
uint16_t transportChecksum(const base::ipAddress& src, const base::ipAddress& dst, uint8_t proto,
                           const uint8_t* seg, size_t len);

}  // namespace netstack
