// The plan's preparation with the real port 53 reservation.
#include "vpn/client/cmd/tessaline/leak/dns_barrier_reservation_windows.h"
#include "vpn/client/cmd/tessaline/leak/leakprotect_windows.h"

namespace tessaline {

// Binds the real reservation starter to the leak-protection operations, so a caller that passes no
// operations of its own prepares its plan against the live machine, while the same preparation
// code stays open to fakes.
nativeLeakProtectionOps defaultNativeLeakProtectionOps() {
  return windowsNativeLeakProtectionOps(startScopedDNSBarrierReservation);
}

base::Result<nativeLeakProtectionPlanPtr> prepareNativeLeakProtectionWriteAhead(
    const std::string& runFolder, const defaultRoute& origV4, interfaceLUID tunnelLUID,
    bool blockV4, bool protectIPv6, bool protectDNS) {
  // The set is built afresh for this call; the plan keeps a copy of only its persist function.
  return prepareNativeLeakProtectionWriteAheadWith(runFolder, origV4, tunnelLUID, blockV4,
                                                   protectIPv6, protectDNS,
                                                   defaultNativeLeakProtectionOps());
}

}  // namespace tessaline
