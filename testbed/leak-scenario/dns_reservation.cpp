/*
 * Starts the DNS reservation from the default operations with only the close timeout replaced, and
 * plugs that starter into the native plan's operations for the tests.
 */
#include "testbed/leak-scenario/dns_reservation.h"

#include "vpn/client/cmd/tessaline/leak/dns_barrier_reservation_windows.h"

namespace tessaline::scenario {

base::Result<closablePtr> startDNSBarrierReservation(int port) {
  auto ops = defaultScopedDNSBarrierReservationOps();
  ops.closeTimeout = kReservationCloseLimit;
  return startScopedDNSBarrierReservationWith(port, ops);
}

nativeLeakProtectionOps nativeLeakProtectionOpsForTests() {
  return windowsNativeLeakProtectionOps([](int port) { return startDNSBarrierReservation(port); });
}

}  // namespace tessaline::scenario
