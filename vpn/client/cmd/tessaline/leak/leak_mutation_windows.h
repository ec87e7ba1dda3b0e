// Scoped write-ahead leak mutations: record the state after a barrier change,
// make the change, and on failure undo it and put the record back; the IPv6
// plan applications; one IPv6+DNS barrier change with its rollback; and the
// bookkeeping of owned barriers.
#pragma once

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "vpn/client/cmd/tessaline/leak/leak_barrier_bindings.h"
#include "vpn/client/cmd/tessaline/leak/leak_records.h"

namespace tessaline {

using ipv6RouteList = std::vector<defaultRouteV6>;
using dnsRecordList = std::vector<interfaceDNS>;

// Removes the file only when this call's own write put it there: a failed
// mutation never deletes a record another worker left.
base::Error applyScopedLeakMutationWriteAhead(std::string_view runFolder, bool replace,
                                              const std::optional<leakState>& before,
                                              const std::function<base::Error()>& apply,
                                              const std::function<base::Error()>& rollback,
                                              const leakState& after);

// A present, non-empty before-state is written in replace mode; otherwise the
// file is removed.
base::Error restoreScopedLeakStateSnapshot(std::string_view runFolder,
                                           const std::optional<leakState>& before);

// The applied entries come back with the error, also on failure.
base::Result<ipv6RouteList> applyIPv6BarrierPlanWith(
    const ipv6RouteList& entries, const std::function<base::Error(defaultRouteV6)>& acquire,
    const std::function<base::Error(const ipv6RouteList&)>& rollback);

// Durable acquisition of one Teredo gate: acquireTeredoDefaultRouteDurablyWith
// over the gate operations and the promote/demote that the durability factory
// gives for the entry. The value says whether ownership was taken.
using teredoDurableAcquire = std::function<base::Result<bool>(const defaultRouteV6& entry)>;

// Teredo gates need a durable acquire (empty: refused); the result is what is
// really owned, also after a failure whose undo succeeded.
base::Result<ipv6RouteList> applyIPv6BarrierPlanDurablyWith(
    const ipv6RouteList& entries, const teredoDurableAcquire& acquireTeredo,
    const leakBarrierBindings& ops = defaultLeakBarrierBindings());
// Without durability: Teredo gates are refused.
base::Result<ipv6RouteList> applyIPv6BarrierPlan(const ipv6RouteList& entries);

// Calls restoreIPv6Checked on each entry, last first, never stopping.
base::Error restoreScopedIPv6Defaults(
    const ipv6RouteList& entries, const leakBarrierBindings& ops = defaultLeakBarrierBindings());

// One barrier change made of an IPv6 step and a DNS step; used by one caller
// on one thread for one change and its rollback.
struct scopedLeakBarrierMutation {
  std::function<base::Result<ipv6RouteList>(const ipv6RouteList&)> applyIPv6;
  std::function<base::Error()> verifyIPv6;
  std::function<base::Result<dnsRecordList>(const dnsRecordList&)> applyDNS;
  std::function<base::Error()> verifyDNS;
  std::function<base::Error(const dnsRecordList&)> restoreDNS;
  std::function<base::Error(const ipv6RouteList&)> restoreIPv6;
  ipv6RouteList appliedIPv6;
  dnsRecordList appliedDNS;

  // IPv6 first, each step verified; remembers what it applied.
  base::Error apply(const ipv6RouteList& ipv6Plan, const dnsRecordList& dnsPlan);
  // Undoes what apply remembered, DNS first; a second call restores nothing.
  base::Error rollback();
};

scopedLeakBarrierMutation newScopedLeakBarrierMutation(
    std::function<base::Error()> verifyDNS,
    const leakBarrierBindings& ops = defaultLeakBarrierBindings());

leakState scopedLeakState(const ipv6RouteList& ipv6, const dnsRecordList& dns);
// Keyed by LUID, the second list winning; sorted by LUID.
dnsRecordList mergeScopedTransitionDNS(const dnsRecordList& first, const dnsRecordList& second);
bool sameScopedTransitionIPv6Lease(const defaultRouteV6& a, const defaultRouteV6& b);
ipv6RouteList mergeScopedTransitionIPv6Observed(const ipv6RouteList& owned,
                                                const ipv6RouteList& observed);

}  // namespace tessaline
