#include "platform/netstack/checksum.h"

#include <bit>
#include <cstring>

namespace netstack {

uint32_t checksumAdd(uint32_t sum, const uint8_t* p, size_t n) {
  // Sums of wider big-endian words keep the one's complement sum (2^16 = 1 mod 0xffff).
  uint64_t s = sum;
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
    s += (w >> 32) + (w & 0xffffffff);
    p += 8;
    n -= 8;
  }
  for (; n >= 2; p += 2, n -= 2) s += uint32_t(p[0]) << 8 | p[1];
  if (n) s += uint32_t(p[0]) << 8;
  while (s >> 32) s = (s & 0xffffffff) + (s >> 32);
  return uint32_t(s);
}

uint16_t checksumFold(uint32_t sum) {
  uint64_t s = sum;
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return uint16_t(~s & 0xffff);
}

uint32_t pseudoHeaderSum(const base::ipAddress& src, const base::ipAddress& dst, uint8_t proto,
                         uint32_t len) {
  auto from = wireBytes(src), to = wireBytes(dst);
  uint32_t sum = checksumAdd(0, from.data(), from.size());
  sum = checksumAdd(sum, to.data(), to.size());
  uint64_t s = uint64_t(sum) + proto + (len >> 16) + (len & 0xffff);
  while (s >> 32) s = (s & 0xffffffff) + (s >> 32);
  return uint32_t(s);
}

uint16_t transportChecksum(const base::ipAddress& src, const base::ipAddress& dst, uint8_t proto,
                           const uint8_t* seg, size_t len) {
  return checksumFold(checksumAdd(pseudoHeaderSum(src, dst, proto, uint32_t(len)), seg, len));
}

}  // namespace netstack
