// The native leak monitor started from a native tunnel's plan, and the
// ownership a failed start hands back into that plan for its rollback.
#pragma once

#include <cstdint>
#include <vector>

#include "base/error.h"
#include "base/ip_address.h"
#include "vpn/client/cmd/tessaline/common/luid.h"
#include "vpn/client/cmd/tessaline/leak/leakprotect_windows.h"
#include "vpn/client/cmd/tessaline/leak/native_leak_monitor_windows.h"

namespace tessaline {

// The snapshot's ownership becomes the plan's; a missing plan is left alone.
void applyToNativeLeakPlan(const nativeLeakMonitorSnapshot& snapshot,
                           nativeLeakProtectionPlan* plan);

// After the plan was applied and the tunnel configured. On failure no
// monitor comes back and the plan covers everything the monitor took.
base::Result<nativeLeakMonitorPtr> startNativeLeakMonitorForPlan(
    nativeLeakProtectionPlan* plan, interfaceLUID tunnelLUID, bool protectIPv6, bool protectDNS,
    const base::ipPrefix& address, const std::vector<base::ipPrefix>& routes);
base::Result<nativeLeakMonitorPtr> startNativeLeakMonitorForPlanWith(
    nativeLeakProtectionPlan* plan, interfaceLUID tunnelLUID, bool protectIPv6, bool protectDNS,
    const base::ipPrefix& address, const std::vector<base::ipPrefix>& routes,
    nativeLeakMonitorOps ops);

}  // namespace tessaline
