/*
 * Captures the machine's default routes and DNS settings, blocks them as a set of barriers and
 * puts them back. captureBarrierTargets supplies the targets, from which the record functions
 * build the leak state that describes them. allBarriers applies IPv4 itself and leaves IPv6 and
 * DNS to ipv6AndDNSBarriers, both working with one shared record. A caller captures first, then
 * calls hold and later release, which undoes the barriers before clearing the record.
 */
#include "testbed/leak-scenario/barrier_set.h"

#include <optional>

#include "vpn/client/cmd/tessaline/leak/dns_barrier_restore_windows.h"
#include "vpn/client/cmd/tessaline/leak/dns_barrier_windows.h"
#include "vpn/client/cmd/tessaline/leak/ipv6_barrier_windows.h"
#include "vpn/client/cmd/tessaline/leak/ipv6_default_capture_windows.h"
#include "vpn/client/cmd/tessaline/leak/leak_state_file_windows.h"
#include "vpn/client/cmd/tessaline/leak/teredo_gate_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/default_routes_windows.h"

namespace tessaline::scenario {

base::Result<barrierTargets> captureBarrierTargets() {
  barrierTargets t;
  auto v4 = getPhysicalDefaultRoutesV4Except(0);
  if (!v4.ok()) return base::wrap("capture IPv4 default routes", v4.error());
  t.v4 = *v4;
  auto v6 = getDefaultRoutesV6();
  if (!v6.ok()) return base::wrap("capture IPv6 default routes", v6.error());
  t.v6 = *v6;
  const std::vector<base::ipAddress> barrier = {*base::ipAddress::parse("127.0.0.2"),
                                                *base::ipAddress::parse("::1")};
  auto dns = planOtherDNSExceptWithServers({}, barrier, {});
  if (!dns.ok()) return base::wrap("plan the DNS barrier", dns.error());
  t.dns = *dns;
  // Each list must have an entry: the record functions call front() on the route lists, which is
  // undefined on an empty vector.
  if (t.v4.empty() || t.v6.empty() || t.dns.empty())
    return base::newError("a barrier has nothing to hold");
  return t;
}

// Needs a non-empty t.v4. The first route is stored twice, in the list and as gatewayV4.
leakState killSwitchRecord(const barrierTargets& t) {
  leakState s;
  s.ipv4Blocked = true;
  for (const auto& r : t.v4)
    s.gatewaysV4.push_back({r.luid, r.nextHop, r.routeMetric, r.networkGUID});
  s.gatewayV4 = s.gatewaysV4.front();
  return s;
}

leakState fullBarrierRecord(const barrierTargets& t, bool withKillSwitch) {
  leakState s = withKillSwitch ? killSwitchRecord(t) : leakState{};
  s.ipv6Blocked = true;
  s.gatewaysV6 = t.v6;
  s.gatewayV6 = t.v6.front();
  s.dns = t.dns;
  return s;
}

base::Error ipv6AndDNSBarriers::apply() {
  auto durability = teredoRunFolderDurability(held, folder);
  auto acquireTeredo = [&](const defaultRouteV6& gate) {
    return acquireTeredoDefaultRouteDurablyWith(defaultTeredoDefaultRouteGateOps(),
                                                durability(gate), gate);
  };
  auto v6 = applyIPv6BarrierPlanDurablyWith(targetsV6, acquireTeredo);
  // The result can carry a value along with an error, so what was changed is stored before the
  // error is returned. undo then covers a half-applied plan as well; the DNS step below does the
  // same.
  if (v6.hasValue()) ownedV6 = *v6;
  if (!v6.ok()) return v6.error();
  if (auto err = verifyNoIPv6DefaultRoutes()) return err;
  if (targetsDNS.empty()) return base::Error();
  auto dns = applyDNSBarrierPlan(targetsDNS);
  if (dns.hasValue()) ownedDNS = *dns;
  if (!dns.ok()) return dns.error();
  return verifyOtherDNSBarrier({}, ownedDNS);
}

base::Error ipv6AndDNSBarriers::undo() {
  // Emptying the lists first means a second undo doesn't restore the same entries again. A DNS
  // failure doesn't stop the IPv6 restore; both errors are joined.
  dnsRecordList dns = std::exchange(ownedDNS, {});
  ipv6RouteList v6 = std::exchange(ownedV6, {});
  base::Error dnsErr = dns.empty() ? base::Error() : restoreOtherDNSChecked(dns);
  return base::join(dnsErr, restoreScopedIPv6Defaults(v6));
}

// rest is built from targets because t has been moved from, so targets must be declared before
// rest in the class.
allBarriers::allBarriers(barrierTargets t, std::string folder)
    : targets(std::move(t)),
      rest{targets.v6, targets.dns, std::move(folder),
           std::make_shared<leakState>(fullBarrierRecord(targets, true))} {}

// The steps stop at the first error. check, if given, runs last, with all the barriers in place.
base::Error allBarriers::hold(const std::function<base::Error()>& check) {
  auto apply = [&] {
    if (auto err = applyIPv4DefaultRouteSnapshotExcept(targets.v4, 0)) return err;
    if (auto err = rest.apply()) return err;
    return check ? check() : base::Error();
  };
  return applyScopedLeakMutationWriteAhead(
      rest.folder, false, std::nullopt, apply, [&] { return undo(); }, *rest.held);
}

base::Error allBarriers::undo() {
  return base::join(rest.undo(), restorePhysicalDefaultRoutesV4(targets.v4));
}

base::Error allBarriers::release() {
  // A failed undo returns here and leaves the stored record in the folder.
  if (auto err = undo()) return err;
  return clearLeakStateChecked(rest.folder);
}

}  // namespace tessaline::scenario
