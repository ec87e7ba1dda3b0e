#include "platform/netstack/syncookie.h"

#include <random>
#include <vector>

namespace netstack::detail {
namespace {

// A cookie: 5 bits of the period it was made in, 3 bits of MSS, 24 bits of MAC.
constexpr uint64_t kPeriodSeconds = 64;
constexpr std::array<uint16_t, 8> kMss = {536, 1024, 1220, 1300, 1360, 1400, 1440, 1460};

uint64_t rotl(uint64_t x, int b) {
  return (x << b) | (x >> (64 - b));
}

// SipHash-2-4: a keyed hash that an outsider cannot steer without the key.
uint64_t sipHash(const std::array<uint64_t, 2>& k, const std::vector<uint8_t>& m) {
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

void append(std::vector<uint8_t>& m, const Endpoint& e) {
  auto a = wireBytes(e.addr);
  m.insert(m.end(), a.begin(), a.end());
  m.push_back(uint8_t(e.port >> 8));
  m.push_back(uint8_t(e.port));
}

}  // namespace

SynCookies::SynCookies() {
  std::random_device rd;
  for (auto& k : key_) k = (uint64_t(rd()) << 32) | rd();
}

uint32_t SynCookies::mac(const Endpoint& local, const Endpoint& remote, uint32_t peerIsn,
                         uint32_t period) const {
  std::vector<uint8_t> m;
  m.reserve(48);
  append(m, local);
  append(m, remote);
  for (uint32_t v : {peerIsn, period}) {
    for (int s = 24; s >= 0; s -= 8) m.push_back(uint8_t(v >> s));
  }
  return uint32_t(sipHash(key_, m)) & 0xffffff;
}

uint32_t SynCookies::make(const Endpoint& local, const Endpoint& remote, uint32_t peerIsn,
                          uint16_t mss, uint64_t nowSeconds) const {
  uint32_t period = uint32_t(nowSeconds / kPeriodSeconds);
  uint32_t index = 0;
  for (uint32_t i = 0; i < kMss.size(); ++i) {
    if (kMss[i] <= mss) index = i;
  }
  return ((period & 0x1f) << 27) | (index << 24) | mac(local, remote, peerIsn, period);
}

std::optional<uint16_t> SynCookies::check(const Endpoint& local, const Endpoint& remote,
                                          uint32_t peerIsn, uint32_t cookie,
                                          uint64_t nowSeconds) const {
  uint32_t now = uint32_t(nowSeconds / kPeriodSeconds);
  for (uint32_t age = 0; age < 2; ++age) {
    uint32_t period = now - age;
    if ((cookie >> 27) != (period & 0x1f)) continue;
    if ((cookie & 0xffffff) == mac(local, remote, peerIsn, period)) {
      return kMss[(cookie >> 24) & 7];
    }
  }
  return std::nullopt;
}

}  // namespace netstack::detail
