// Port 53 of the fail-closed DNS endpoints held as the program holds it, for
// the scenario tool and the tests. The program proves a TCP endpoint its own
// when its acceptor closes the probe within a fraction of a second; a loaded
// test machine may not schedule the acceptor that soon, which is no other
// program on the port. Here the TCP probes wait as long as only a fault
// would make them, and the datagram probes keep the program's limit (their
// success is silence, so a longer one would only cost time): an answering or
// a silent squatter is still refused. Its close waits for its tasks as long
// as only a fault would, too: on such a machine they end late, not never.
#pragma once

#include <chrono>

#include "base/error.h"
#include "vpn/client/cmd/tessaline/common/closable.h"
#include "vpn/client/cmd/tessaline/leak/leakprotect_windows.h"

namespace tessaline::scenario {

inline constexpr std::chrono::seconds kReservationStreamProbeLimit{20};
inline constexpr std::chrono::seconds kReservationCloseLimit{20};

// streamLimit: how long a TCP probe waits for the endpoint's own acceptor.
base::Result<closablePtr> startDNSBarrierReservation(
    int port, std::chrono::nanoseconds streamLimit = kReservationStreamProbeLimit);
// The native plan's operations with that reservation.
nativeLeakProtectionOps nativeLeakProtectionOpsForTests();

}  // namespace tessaline::scenario
