// Named traffic counters: created with the instance, only growing.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace tessaline::proxy {

class Stats {
 public:
  // The counter of that name, made on first use; stable for the instance.
  std::atomic<uint64_t>* counter(const std::string& name);
  std::optional<uint64_t> value(const std::string& name) const;

 private:
  std::map<std::string, std::unique_ptr<std::atomic<uint64_t>>, std::less<>> counters_;
};

std::string outboundCounterName(const std::string& tag, bool uplink);

}  // namespace tessaline::proxy
