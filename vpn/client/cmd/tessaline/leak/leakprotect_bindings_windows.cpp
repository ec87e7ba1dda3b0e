// The plan bound to the real Windows operations. Apply and the rollback never
// start a reservation, so they need no starter.
#include <utility>

#include "vpn/client/cmd/tessaline/leak/dns_barrier_restore_windows.h"
#include "vpn/client/cmd/tessaline/leak/dns_barrier_windows.h"
#include "vpn/client/cmd/tessaline/leak/ipv6_barrier_windows.h"
#include "vpn/client/cmd/tessaline/leak/ipv6_default_capture_windows.h"
#include "vpn/client/cmd/tessaline/leak/leak_state_file_windows.h"
#include "vpn/client/cmd/tessaline/leak/leakprotect_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/default_routes_windows.h"

namespace tessaline {

// Fills the table that the plan code works through. The caller supplies just the reservation
// starter; all else is bound to fixed functions.
nativeLeakProtectionOps windowsNativeLeakProtectionOps(dnsBarrierReservationStarter start) {
  nativeLeakProtectionOps ops;
  ops.captureIPv4 = getPhysicalDefaultRoutesV4Except;
  ops.captureIPv6 = [](interfaceLUID excluded) { return getDefaultRoutesV6Except(excluded); };
  ops.planDNS = [](const std::set<interfaceLUID>& excluded) {
    // Passes no barrier servers, unlike the application path, and no earlier ownership.
    return planOtherDNSExceptWithServers(excluded, {}, {});
  };
  // A table built with nullptr has nothing to call here, so it must not be used where a
  // reservation is to be started.
  ops.startReservation = std::move(start);
  ops.persistLeakState = [](const std::string& dir, bool replace, const leakState& s) {
    return persistLeakState(dir, replace, s);
  };
  ops.applyIPv4 = deleteIPv4DefaultRouteSnapshotExcept;
  // Bound to the function at the end of the file, which adds the default Teredo gate operations.
  ops.acquireIPv6 = acquireIPv6RouteDurably;
  ops.verifyIPv6 = verifyNoIPv6DefaultRoutesExcept;
  ops.applyDNS = applyDNSBarrierPlan;
  ops.verifyDNS = verifyOtherDNSBarrier;
  ops.restoreIPv6 = [](const ipv6RouteList& routes) { return restoreScopedIPv6Defaults(routes); };
  ops.restoreDNS = restoreOtherDNSChecked;
  ops.restoreIPv4 = restorePhysicalDefaultRoutesV4;
  ops.clearLeakState = [](const std::string& dir) { return clearLeakStateChecked(dir); };
  return ops;
}

// Builds its own table, as RollbackChecked does, so what carries over from one to the other is the
// plan.
base::Error Apply(nativeLeakProtectionPlan* plan) {
  return applyNativeLeakProtectionWith(plan, windowsNativeLeakProtectionOps(nullptr));
}

base::Error RollbackChecked(nativeLeakProtectionPlan* plan) {
  return rollbackCheckedWith(plan, windowsNativeLeakProtectionOps(nullptr));
}

// Takes the plan by mutable reference, not as a copy, so the durable step works on the caller's
// own plan.
base::Error acquireIPv6RouteDurably(nativeLeakProtectionPlan& plan, const defaultRouteV6& route) {
  return acquireIPv6RouteDurablyWith(plan, defaultTeredoDefaultRouteGateOps(), route);
}

}  // namespace tessaline
