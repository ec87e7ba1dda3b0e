// The packets a simulated adapter's driver discarded, which its kernel link
// never sees: one the system sent while the session's receive ring was full
// (an outbound discard of the interface), and one of the send ring that the
// system refused (an inbound discard). Each adapter's counters live in a file
// of the host folder, mapped by the process whose session counts and by any
// that reads the interface row, so every process of the host sees the same.
#pragma once

#include <cstdint>

namespace winsim::net {

// The adapter's counters, indexed as the Wintun host table names them,
// created at zero on first use and mapped until the process ends; null when
// the host folder cannot hold them. Changed and read with atomic operations.
uint64_t* adapterDiscardCounters(uint64_t luid);

struct AdapterDiscards {
  uint64_t outbound = 0;
  uint64_t inbound = 0;
};

// What the adapter's driver counted so far; zero when it counted nothing.
AdapterDiscards adapterDiscards(uint64_t luid);

}  // namespace winsim::net
