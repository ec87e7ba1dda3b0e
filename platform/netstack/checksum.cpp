#include "platform/netstack/checksum.h"

#include <bit>
#include <cstring>

namespace netstack {

uint32_t checksumAdd(uint32_t sum, const uint8_t* p, size_t n) {
  // The one's complement sum does not care for byte order (RFC 1071 2.B):
  // words are added as the machine loads them and the result swapped once.
  // 32-bit halves in 64-bit accumulators cannot overflow below 2^31 words.
  uint64_t acc[4] = {0, 0, 0, 0};
  while (n >= 32) {
    uint64_t w[4];
    std::memcpy(w, p, 32);
    for (int i = 0; i < 4; ++i) acc[i] += (w[i] & 0xffffffff) + (w[i] >> 32);
    p += 32;
    n -= 32;
  }
  uint64_t s = acc[0] + acc[1] + acc[2] + acc[3];
  while (n >= 4) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    s += w;
    p += 4;
    n -= 4;
  }
  if (n >= 2) {
    uint16_t w;
    std::memcpy(&w, p, 2);
    s += w;
    p += 2;
    n -= 2;
  }
  // A last odd byte is the high half of a big-endian word, padded with zero.
  if (n) s += std::endian::native == std::endian::little ? uint64_t(p[0]) : uint64_t(p[0]) << 8;
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  uint32_t be = uint32_t(s);
  if constexpr (std::endian::native == std::endian::little)
    be = uint32_t(__builtin_bswap16(uint16_t(s)));
  uint64_t total = uint64_t(sum) + be;
  while (total >> 32) total = (total & 0xffffffff) + (total >> 32);
  return uint32_t(total);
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
