// What one leak watch saw: per-class counts, the first offending packets
// quoted, what it passed over, and whether the capture was whole.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "testbed/leakwatch/classify.h"

namespace tessaline::testbed {

// How many offending packets a report quotes.
inline constexpr size_t kQuotedOffenders = 8;

struct LeakReport {
  std::array<uint64_t, kAllLeakClasses.size()> counts{};
  std::array<uint64_t, kPassedKinds> passed{};
  // "eth0 dns: ipv4 udp 192.168.1.2:40312 > 198.51.100.53:53 len 45", in order.
  std::vector<std::string> offenders;
  // Outgoing packets to each tallied destination, by its address text.
  std::map<std::string, uint64_t> sentTo;
  uint64_t captured = 0;  // packets that reached the watch's sockets, drops included
  uint64_t dropped = 0;   // packets the kernel could not queue for them
  std::string captureError;

  uint64_t count(LeakClass c) const { return counts[static_cast<size_t>(c)]; }
  uint64_t passedCount(PassedKind k) const { return passed[static_cast<size_t>(k)]; }
  uint64_t leaks() const;
  // A capture that lost packets, or failed, proves nothing.
  bool blind() const { return dropped > 0 || !captureError.empty(); }
  // Several lines: counts, passed kinds, capture, the quoted packets.
  std::string text() const;
};

// Nil for a whole capture with no leak; else an error that says blind or
// names the leaking classes and quotes the first packets.
base::Error leakVerdict(const LeakReport& r);

}  // namespace tessaline::testbed
