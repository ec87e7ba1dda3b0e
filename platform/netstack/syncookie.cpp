#include "platform/netstack/syncookie.h"

#include <vector>

#include "platform/netstack/siphash.h"

namespace netstack::detail {
namespace {

// A cookie: 5 bits of the period it was made in, 3 bits of MSS, 24 bits of MAC.
constexpr uint64_t kPeriodSeconds = 64;
constexpr std::array<uint16_t, 8> kMss = {536, 1024, 1220, 1300, 1360, 1400, 1440, 1460};

}  // namespace

SynCookies::SynCookies() : key_(newSipHashKey()) {}

uint32_t SynCookies::mac(const Endpoint& local, const Endpoint& remote, uint32_t peerIsn,
                         uint32_t period) const {
  std::vector<uint8_t> m;
  m.reserve(48);
  appendEndpoint(m, local);
  appendEndpoint(m, remote);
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
