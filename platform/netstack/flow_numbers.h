// The numbers a connection starts with, keyed by a secret of the process so
// that an outsider cannot guess them, and in order for each four-tuple: a
// tuple used again starts past its last use. A peer that still holds the
// tuple in TIME-WAIT takes a SYN whose sequence number (RFC 6528) or
// timestamp (RFC 7323 5.4) is ahead of the old connection's; a random one it
// refuses about half the time, which costs the dial a retransmission timeout.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>

#include "platform/netstack/address.h"

namespace netstack::detail {

class FlowNumbers {
 public:
  FlowNumbers();  // a fresh random key

  // A 4 µs clock plus the tuple's keyed hash.
  uint32_t isn(const Endpoint& local, const Endpoint& remote,
               std::chrono::steady_clock::time_point now) const;
  // The same for every use of the tuple, so its timestamps only move on.
  uint32_t tsOffset(const Endpoint& local, const Endpoint& remote) const;

  // Where the search for a free local port towards remote starts: the
  // pair's keyed hash plus a count that every search moves on by the ports
  // it passed (RFC 6056 3.3.3), so that the dials walk the whole range
  // before a pair meets a port again.
  uint32_t portStart(const base::ipAddress& local, const Endpoint& remote) const;
  void portsPassed(uint32_t n);

 private:
  uint64_t hash(uint8_t purpose, const Endpoint& local, const Endpoint& remote) const;

  std::array<uint64_t, 2> key_;
  std::atomic<uint32_t> next_{0};
};

// The process's own: a tuple's numbers keep their order over every stack
// the process makes and ends.
FlowNumbers& flowNumbers();

}  // namespace netstack::detail
