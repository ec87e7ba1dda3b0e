#include "platform/netstack/flow_numbers.h"

#include <random>
#include <vector>

#include "platform/netstack/siphash.h"

namespace netstack::detail {
namespace {

enum : uint8_t { kIsn = 1, kTimestamp = 2, kPort = 3 };

}  // namespace

FlowNumbers::FlowNumbers() {
  key_ = newSipHashKey();
  next_.store(uint32_t(std::random_device()()), std::memory_order_relaxed);
}

uint64_t FlowNumbers::hash(uint8_t purpose, const Endpoint& local, const Endpoint& remote) const {
  std::vector<uint8_t> m;
  m.reserve(40);
  m.push_back(purpose);
  appendEndpoint(m, local);
  appendEndpoint(m, remote);
  return sipHash(key_, m);
}

uint32_t FlowNumbers::isn(const Endpoint& local, const Endpoint& remote,
                          std::chrono::steady_clock::time_point now) const {
  auto ticks = uint64_t(now.time_since_epoch() / std::chrono::microseconds(4));
  return uint32_t(ticks + hash(kIsn, local, remote));
}

uint32_t FlowNumbers::tsOffset(const Endpoint& local, const Endpoint& remote) const {
  return uint32_t(hash(kTimestamp, local, remote));
}

uint32_t FlowNumbers::portStart(const base::ipAddress& local, const Endpoint& remote) const {
  return uint32_t(hash(kPort, {local, 0}, remote)) + next_.load(std::memory_order_relaxed);
}

void FlowNumbers::portsPassed(uint32_t n) {
  next_.fetch_add(n, std::memory_order_relaxed);
}

FlowNumbers& flowNumbers() {
  static FlowNumbers numbers;
  return numbers;
}

}  // namespace netstack::detail
