// Bringing new exposure back under the guard's barriers: every IPv6 default
// route removed (the Teredo gate closed) and every adapter that is not one of
// the guard's own pointed at the barrier servers, each change written ahead
// to the leak-state file, then owned by the guard so that its close restores
// exactly what was changed.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/ip_address.h"
#include "vpn/client/cmd/tessaline/common/luid.h"
#include "vpn/client/cmd/tessaline/guard/scoped_transition_guard_windows.h"
#include "vpn/client/cmd/tessaline/leak/leak_barrier_bindings.h"
#include "vpn/client/cmd/tessaline/leak/leak_mutation_windows.h"
#include "vpn/client/cmd/tessaline/leak/teredo_gate_windows.h"

namespace tessaline {

inline constexpr int scopedTransitionResecurePasses = 32;

// The Windows work of one re-securing; the defaults are the real ones.
struct scopedTransitionResecureOps {
  // Every IPv6 default route and Teredo gate, the guard's adapters included.
  std::function<base::Result<ipv6RouteList>()> captureIPv6;
  std::function<base::Result<dnsRecordList>(const std::set<interfaceLUID>& excluded,
                                            const std::vector<base::ipAddress>& servers,
                                            const dnsRecordList& owned)>
      planDNS;
  std::function<base::Error(const std::set<interfaceLUID>& excluded, const dnsRecordList& records)>
      verifyDNS;
  // Closes one Teredo gate after its durable promotion.
  std::function<base::Result<bool>(const teredoBarrierDurabilityOps&, const defaultRouteV6&)>
      acquireTeredo;
  // blockIPv6Plain, verifyNoIPv6DefaultRoutes, applyDNSBarrierPlan,
  // restoreOtherDNSChecked and restoreIPv6Checked are used.
  leakBarrierBindings barriers;
};
scopedTransitionResecureOps defaultScopedTransitionResecureOps();

// The guard's current and retired policy adapters and the extra ones, zero
// left out; an adapter being started, or released after a replacement,
// counts as well.
std::set<interfaceLUID> excludedPolicyLUIDs(scopedTransitionGuard& guard,
                                            const std::vector<interfaceLUID>& extra = {});

// The DNS records the guard owns once a fresh look finds nothing exposed.
base::Result<dnsRecordList> securePhysicalDNS(const scopedTransitionGuardPtr& guard,
                                              const std::set<interfaceLUID>& excluded);
base::Result<dnsRecordList> securePhysicalDNSWith(const scopedTransitionGuardPtr& guard,
                                                  const std::set<interfaceLUID>& excluded,
                                                  const scopedTransitionResecureOps& ops);

base::Error applyScopedLeakRefreshWriteAhead(const scopedTransitionGuardPtr& guard,
                                             std::string_view runFolder, const leakState& before,
                                             const ipv6RouteList& ipv6Ownership,
                                             const std::function<base::Error()>& apply,
                                             const std::function<base::Error()>& rollback,
                                             const leakState& after,
                                             const dnsRecordList& dnsOwnership);

// An outcome that is uncertain (errTunnelCleanupIncomplete) is owned as made.
void adoptScopedLeakMutationOwnership(const scopedTransitionGuardPtr& guard,
                                      const ipv6RouteList& ipv6, const dnsRecordList& dns,
                                      const base::Error& err = {});

struct scopedLeakOwnership {
  ipv6RouteList ipv6;
  dnsRecordList dns;
};
scopedLeakOwnership scopedLeakOwnershipForClose(const scopedTransitionGuardPtr& guard);

}  // namespace tessaline
