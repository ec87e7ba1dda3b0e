#include "platform/netstack/siphash.h"

#include <random>

namespace netstack::detail {
namespace {

uint64_t rotl(uint64_t x, int b) {
  return (x << b) | (x >> (64 - b));
}

}  // namespace

uint64_t sipHash(const std::array<uint64_t, 2>& k, std::span<const uint8_t> m) {
  uint64_t v0 = 0x736f6d6570736575ULL ^ k[0], v1 = 0x646f72616e646f6dULL ^ k[1];
  uint64_t v2 = 0x6c7967656e657261ULL ^ k[0], v3 = 0x7465646279746573ULL ^ k[1];
  auto round = [&] {
    v0 += v1;
    v1 = rotl(v1, 13) ^ v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16) ^ v2;
    v0 += v3;
    v3 = rotl(v3, 21) ^ v0;
    v2 += v1;
    v1 = rotl(v1, 17) ^ v2;
    v2 = rotl(v2, 32);
  };
  size_t n = m.size();
  for (size_t i = 0; i + 8 <= n; i += 8) {
    uint64_t w = 0;
    for (int j = 7; j >= 0; --j) w = (w << 8) | m[i + size_t(j)];
    v3 ^= w;
    round();
    round();
    v0 ^= w;
  }
  uint64_t last = uint64_t(n) << 56;
  for (size_t j = 0; j < n % 8; ++j) last |= uint64_t(m[n - n % 8 + j]) << (8 * j);
  v3 ^= last;
  round();
  round();
  v0 ^= last;
  v2 ^= 0xff;
  for (int i = 0; i < 4; ++i) round();
  return v0 ^ v1 ^ v2 ^ v3;
}

std::array<uint64_t, 2> newSipHashKey() {
  std::random_device rd;
  std::array<uint64_t, 2> key;
  for (auto& k : key) k = (uint64_t(rd()) << 32) | rd();
  return key;
}

void appendEndpoint(std::vector<uint8_t>& message, const Endpoint& e) {
  auto a = wireBytes(e.addr);
  message.insert(message.end(), a.begin(), a.end());
  message.push_back(uint8_t(e.port >> 8));
  message.push_back(uint8_t(e.port));
}

}  // namespace netstack::detail
