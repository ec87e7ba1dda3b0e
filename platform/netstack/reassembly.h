// Reassembly of IPv4 and IPv6 fragments with bounded memory.
//
// Overlapping fragments drop the whole packet (as RFC 5722 asks for IPv6);
// incomplete packets expire, and the oldest is dropped when limits are hit.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <tuple>
#include <vector>

#include "platform/netstack/packet.h"

namespace netstack {

class Reassembler {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  Reassembler(size_t maxBytes, size_t maxPackets, std::chrono::nanoseconds timeout)
      : maxBytes_(maxBytes), maxPackets_(maxPackets), timeout_(timeout) {}

  // The whole transport payload once every fragment is in.
  std::optional<std::vector<uint8_t>> add(const IpPacket& frag, TimePoint now);
  size_t pending() const { return entries_.size(); }

 private:
  using Key = std::tuple<base::ipAddress, base::ipAddress, uint8_t, uint32_t>;
  struct Entry {
    TimePoint started;
    std::vector<uint8_t> data;
    std::map<uint32_t, uint32_t> ranges;  // start -> end, never overlapping
    uint32_t received = 0;
    std::optional<uint32_t> total;
  };
  void drop(std::map<Key, Entry>::iterator it);

  size_t maxBytes_, maxPackets_;
  std::chrono::nanoseconds timeout_;
  size_t bytes_ = 0;
  std::map<Key, Entry> entries_;
};

}  // namespace netstack
