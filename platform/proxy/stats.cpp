/*
 * Keeps each named counter in its own allocation, so a pointer handed out stays valid as the map
 * grows.
 */
#include "platform/proxy/stats.h"

namespace tessaline::proxy {

std::atomic<uint64_t>* Stats::counter(const std::string& name) {
  auto& slot = counters_[name];
  if (!slot) slot = std::make_unique<std::atomic<uint64_t>>(0);
  return slot.get();
}

std::optional<uint64_t> Stats::value(const std::string& name) const {
  // Looks up without inserting, so asking for an unknown name does not create it.
  auto it = counters_.find(name);
  if (it == counters_.end()) return std::nullopt;
  return it->second->load(std::memory_order_relaxed);
}

std::string outboundCounterName(const std::string& tag, bool uplink) {
  return "outbound>>>" + tag + ">>>traffic>>>" + (uplink ? "uplink" : "downlink");
}

}  // namespace tessaline::proxy
