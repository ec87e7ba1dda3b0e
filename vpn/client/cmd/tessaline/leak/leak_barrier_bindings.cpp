/*
 * Binds the IPv6 and DNS barrier operations to their Windows implementations, composing the plain
 * IPv6 block from a delete, a proof and an undo.
 */
#include "vpn/client/cmd/tessaline/leak/leak_barrier_bindings.h"

#include "vpn/client/cmd/tessaline/leak/dns_barrier_windows.h"
#include "vpn/client/cmd/tessaline/leak/ipv6_barrier_windows.h"

namespace tessaline {
namespace {

leakBarrierBindings makeDefaults() {
  leakBarrierBindings b;
  // The undo is the single-route restore, as each call blocks one entry.
  b.blockIPv6Plain = [](const defaultRouteV6& entry) {
    return blockIPv6With(blockIPv6Route, verifyNoIPv6DefaultRoutes, restoreIPv6RouteChecked,
                         entry);
  };
  b.verifyNoIPv6DefaultRoutes = verifyNoIPv6DefaultRoutes;
  b.restoreIPv6Checked = restoreIPv6Checked;
  b.restoreIPv6ForRecovery = restoreIPv6CheckedForRecovery;
  b.applyDNSBarrierPlan = applyDNSBarrierPlan;
  b.restoreOtherDNSChecked = restoreOtherDNSChecked;
  b.restoreDNSForRecovery = restoreOtherDNSStrict;
  b.currentDNSNetwork = currentDNSNetwork;
  return b;
}

}  // namespace

// The table is built once, on first use, even with concurrent callers, and the reference stays
// valid afterwards.
const leakBarrierBindings& defaultLeakBarrierBindings() {
  static const leakBarrierBindings bindings = makeDefaults();
  return bindings;
}

}  // namespace tessaline
