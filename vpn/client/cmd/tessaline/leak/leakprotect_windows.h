// The leak protection of a native tunnel: one plan per bring-up that captures
// every barrier target and records the whole change create-only before
// anything on the machine changes, applies it IPv4, IPv6, DNS (each step
// verified) and rolls it back DNS, reservation, IPv6, IPv4, removing the
// record only when every restore was proven.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "vpn/client/cmd/tessaline/common/closable.h"
#include "vpn/client/cmd/tessaline/common/luid.h"
#include "vpn/client/cmd/tessaline/leak/leak_mutation_windows.h"
#include "vpn/client/cmd/tessaline/leak/leak_records.h"
#include "vpn/client/cmd/tessaline/leak/teredo_gate_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/netconfig_windows.h"

namespace tessaline {

// Used by one thread at a time: the bring-up, then the monitor's start.
struct nativeLeakProtectionPlan {
  std::string dir;
  defaultRoute origV4;
  std::vector<defaultRoute> gatewaysV4;  // empty unless blockV4
  bool blockV4 = false;
  // A Teredo entry's barrierAcquired rises here as its ownership is promoted.
  std::vector<defaultRouteV6> gatewaysV6;
  std::vector<defaultRouteV6> rollbackGatewaysV6;  // set by Apply
  std::vector<interfaceDNS> dns;
  // The port 53 reservation, until the tunnel handle takes it out.
  closablePtr dnsBarrier;
  std::set<interfaceLUID> dnsExcluded;
  interfaceLUID tunnelLUID;
  bool ownsRecord = false;  // this plan wrote leakstate.json
  // Replace-mode write of the plan's record.
  std::function<base::Error(const leakState&)> persistState;
};
using nativeLeakProtectionPlanPtr = std::shared_ptr<nativeLeakProtectionPlan>;

// The operations the plan reaches, so each branch can run against fakes.
// defaultNativeLeakProtectionOps binds the real ones.
struct nativeLeakProtectionOps {
  // prepare
  std::function<base::Result<std::vector<defaultRoute>>(interfaceLUID excludedLUID)> captureIPv4;
  std::function<base::Result<std::vector<defaultRouteV6>>(interfaceLUID excludedLUID)> captureIPv6;
  std::function<base::Result<std::vector<interfaceDNS>>(const std::set<interfaceLUID>& excluded)>
      planDNS;
  std::function<base::Result<closablePtr>(int port)> startReservation;
  persistLeakStateFn persistLeakState;
  // Apply
  // Answers the routes it deleted: one already gone was not there to delete.
  std::function<base::Result<std::vector<defaultRoute>>(const std::vector<defaultRoute>&,
                                                        interfaceLUID excludedLUID)>
      applyIPv4;
  std::function<base::Error(nativeLeakProtectionPlan& plan, const defaultRouteV6& route)>
      acquireIPv6;
  std::function<base::Error(interfaceLUID excludedLUID)> verifyIPv6;
  std::function<base::Result<std::vector<interfaceDNS>>(const std::vector<interfaceDNS>&)> applyDNS;
  std::function<base::Error(const std::set<interfaceLUID>& excluded,
                            const std::vector<interfaceDNS>& records)>
      verifyDNS;
  // Apply's IPv6 undo and the rollback
  std::function<base::Error(const ipv6RouteList&)> restoreIPv6;
  std::function<base::Error(const std::vector<interfaceDNS>&)> restoreDNS;
  std::function<base::Error(const std::vector<defaultRoute>&)> restoreIPv4;
  std::function<base::Error(const std::string& runFolder)> clearLeakState;
};
using dnsBarrierReservationStarter = std::function<base::Result<closablePtr>(int port)>;
// The real operations with the given reservation starter.
nativeLeakProtectionOps windowsNativeLeakProtectionOps(dnsBarrierReservationStarter start);
// The real operations with startScopedDNSBarrierReservation.
nativeLeakProtectionOps defaultNativeLeakProtectionOps();

// Nothing on the machine changes but the reservation and the record; on
// failure no plan is returned and the reservation is closed.
base::Result<nativeLeakProtectionPlanPtr> prepareNativeLeakProtectionWriteAhead(
    const std::string& runFolder, const defaultRoute& origV4, interfaceLUID tunnelLUID,
    bool blockV4, bool protectIPv6, bool protectDNS);
base::Result<nativeLeakProtectionPlanPtr> prepareNativeLeakProtectionWriteAheadWith(
    const std::string& runFolder, const defaultRoute& origV4, interfaceLUID tunnelLUID,
    bool blockV4, bool protectIPv6, bool protectDNS, const nativeLeakProtectionOps& ops);

// Never undoes anything itself: the registered RollbackChecked does. A
// missing plan does nothing.
base::Error Apply(nativeLeakProtectionPlan* plan);
base::Error applyNativeLeakProtectionWith(nativeLeakProtectionPlan* plan,
                                          const nativeLeakProtectionOps& ops);

// May run again: what is restored stays restored, a closed reservation is not
// closed twice. Failures carry errTunnelCleanupIncomplete.
base::Error RollbackChecked(nativeLeakProtectionPlan* plan);
base::Error rollbackCheckedWith(nativeLeakProtectionPlan* plan, const nativeLeakProtectionOps& ops);

struct nativeLeakProtectionSnapshot {
  bool blockV4 = false;
  defaultRouteV6 ipv6;  // gatewaysV6 folded into one route
  bool ipv6Present = false;
  std::vector<interfaceDNS> dns;
};
nativeLeakProtectionSnapshot Snapshot(const nativeLeakProtectionPlan* plan);

// The reservation moves to the caller; the plan's rollback no longer closes it.
closablePtr takeDNSBarrier(nativeLeakProtectionPlan* plan);

// IPv6 step of Apply.
base::Error applyIPv6With(nativeLeakProtectionPlan& plan,
                          const std::function<base::Error(const defaultRouteV6&)>& acquire,
                          const std::function<base::Error(const ipv6RouteList&)>& restore,
                          const std::function<base::Error()>& verify);
// The value is what may still be blocked: everything applied on success; on
// failure the applied routes only if their undo failed, plus the route whose
// acquire left it uncertain (errTunnelCleanupIncomplete).
base::Result<ipv6RouteList> applyNativeIPv6BarrierPlanTrackedWith(
    const ipv6RouteList& routes, const std::function<base::Error(const defaultRouteV6&)>& acquire,
    const std::function<base::Error(const ipv6RouteList&)>& restore);

// A Teredo gate's ownership is written into the plan's record before the gate
// closes, and the plan adopts the new list only after that write.
base::Error acquireIPv6RouteDurably(nativeLeakProtectionPlan& plan, const defaultRouteV6& route);
base::Error acquireIPv6RouteDurablyWith(nativeLeakProtectionPlan& plan,
                                        const teredoDefaultRouteGateOps& gate,
                                        const defaultRouteV6& route);
teredoBarrierDurabilityOps nativeTeredoDurability(nativeLeakProtectionPlan& plan);

// The plan's record; lists are copied.
leakState nativeLeakProtectionStateAllV4(const defaultRoute& origV4, bool blockV4,
                                         const std::vector<defaultRoute>& gatewaysV4,
                                         const std::vector<defaultRouteV6>& gatewaysV6,
                                         const std::vector<interfaceDNS>& dns);

}  // namespace tessaline
