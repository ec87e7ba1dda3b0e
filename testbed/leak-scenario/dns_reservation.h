// Port 53 of the fail-closed DNS endpoints held as the program holds it, for
// the scenario tool and the tests. Only its close waits longer: on a loaded
// test machine the reservation's tasks end late, not never.
#pragma once

#include <chrono>

#include "base/error.h"
#include "vpn/client/cmd/tessaline/common/closable.h"
#include "vpn/client/cmd/tessaline/leak/leakprotect_windows.h"

namespace tessaline::scenario {

inline constexpr std::chrono::seconds kReservationCloseLimit{20};

base::Result<closablePtr> startDNSBarrierReservation(int port);
// The native plan's operations with that reservation.
nativeLeakProtectionOps nativeLeakProtectionOpsForTests();

}  // namespace tessaline::scenario
