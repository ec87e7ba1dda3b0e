// What the shards of one stack share: the flow hash and fragment reassembly.
#include <cstring>

#include "platform/netstack/core.h"

namespace netstack::detail {

size_t shardOf(const FourTuple& key, size_t count) {
  if (count <= 1) return 0;
  auto mix = [](uint64_t h, uint64_t v) {
    h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    return h;
  };
  uint64_t h = 0;
  for (const auto* e : {&key.local, &key.remote}) {
    auto b = e->addr.bytes();
    uint64_t w[2] = {0, 0};
    std::memcpy(w, b.data(), std::min<size_t>(b.size(), sizeof w));
    h = mix(mix(mix(h, w[0]), w[1]), e->port);
  }
  h *= 0xff51afd7ed558ccdull;
  return size_t((h >> 32) % count);
}

Shared::Shared() : reassembler(4 << 20, 256, std::chrono::seconds(30)) {}

}  // namespace netstack::detail
