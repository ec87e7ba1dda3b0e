/*
 * Starts the native leak monitor from a tunnel's protection plan and, when the start fails, writes
 * the ownership the monitor ended with back into that plan. The plan seeds the monitor's config
 * and owned IPv4 routes; Stop's snapshot then replaces those fields, so a rollback also covers
 * barriers added during the start.
 */
#include "vpn/client/cmd/tessaline/leak/native_leak_monitor_plan_windows.h"

#include "vpn/client/cmd/tessaline/leak/ipv6_default_capture_windows.h"

namespace tessaline {

void applyToNativeLeakPlan(const nativeLeakMonitorSnapshot& snapshot,
                           nativeLeakProtectionPlan* plan) {
  if (!plan) return;
  plan->origV4 = snapshot.OrigV4;
  plan->blockV4 = snapshot.IPv4Blocked;
  plan->gatewaysV4 = snapshot.GatewaysV4;
  plan->gatewaysV6 = flattenDefaultRoutesV6(snapshot.GatewaysV6);
  plan->rollbackGatewaysV6 = plan->gatewaysV6;
  plan->dns = snapshot.DNS;
  // One kind of barrier is enough: with both blocked flags false and a single DNS entry the plan
  // still owns the record.
  plan->ownsRecord = snapshot.IPv4Blocked || snapshot.IPv6Blocked || !snapshot.DNS.empty();
}

base::Result<nativeLeakMonitorPtr> startNativeLeakMonitorForPlanWith(
    nativeLeakProtectionPlan* plan, interfaceLUID tunnelLUID, bool protectIPv6, bool protectDNS,
    const base::ipPrefix& address, const std::vector<base::ipPrefix>& routes,
    nativeLeakMonitorOps ops) {
  if (!plan) return base::newError("native leak protection plan is nil");
  nativeLeakMonitor::config c;
  c.dir = plan->dir;
  c.origV4 = plan->origV4;
  c.blockV4 = plan->blockV4;
  c.excludedLUID = tunnelLUID;
  c.protectIPv6 = protectIPv6;
  c.protectDNS = protectDNS;
  c.ipv6 = plan->gatewaysV6;
  c.dns = plan->dns;
  auto m = newNativeLeakMonitorWithOps(c, std::move(ops));
  // Has to precede Start, which writes the owned routes to the leak-state file.
  m->setOwnedIPv4(plan->gatewaysV4);
  m->setPolicy({tunnelLUID, address, routes});
  base::Error err = m->Start();
  if (!err) return m;
  // Stop still runs after a failed Start, as its snapshot is read once the threads have ended and
  // is therefore final.
  auto stopped = m->Stop();
  applyToNativeLeakPlan(stopped.snapshot, plan);
  return base::join(err, stopped.err);
}

base::Result<nativeLeakMonitorPtr> startNativeLeakMonitorForPlan(
    nativeLeakProtectionPlan* plan, interfaceLUID tunnelLUID, bool protectIPv6, bool protectDNS,
    const base::ipPrefix& address, const std::vector<base::ipPrefix>& routes) {
  return startNativeLeakMonitorForPlanWith(plan, tunnelLUID, protectIPv6, protectDNS, address,
                                           routes, defaultNativeLeakMonitorOps(tunnelLUID));
}

}  // namespace tessaline
