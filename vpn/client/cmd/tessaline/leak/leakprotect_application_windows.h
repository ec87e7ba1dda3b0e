// The first IPv6 and DNS barrier of the application-router paths (the
// guard's and the unguarded router's), recorded create-only before anything
// changes, and the rollbacks of a failed start.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/ip_address.h"
#include "vpn/client/cmd/tessaline/common/luid.h"
#include "vpn/client/cmd/tessaline/leak/leak_barrier_bindings.h"
#include "vpn/client/cmd/tessaline/leak/leak_mutation_windows.h"
#include "vpn/client/cmd/tessaline/leak/teredo_gate_windows.h"

namespace tessaline {

// What the bring-up of an unguarded application router chose for IPv6; only
// the flag is read here.
struct applicationIPv6Policy {
  bool blockPhysicalDefaultRoutes = false;
  std::string connectivity;
  std::string reason;
};

// The Windows work of both barriers; the defaults are the real ones.
struct applicationLeakProtectionOps {
  // Every IPv6 default route and Teredo gate, no interface excluded.
  std::function<base::Result<ipv6RouteList>()> captureIPv6;
  // With no earlier ownership.
  std::function<base::Result<dnsRecordList>(const std::set<interfaceLUID>& excluded,
                                            const std::vector<base::ipAddress>& servers)>
      planDNS;
  std::function<base::Error(const std::set<interfaceLUID>& excluded, const dnsRecordList& planned)>
      verifyDNS;
  // Closes one Teredo gate, promoting it durably first.
  std::function<base::Result<bool>(const teredoBarrierDurabilityOps&, const defaultRouteV6&)>
      acquireTeredo;
  // blockIPv6Plain, verifyNoIPv6DefaultRoutes, applyDNSBarrierPlan,
  // restoreOtherDNSChecked and restoreIPv6Checked are used.
  leakBarrierBindings barriers;
};
applicationLeakProtectionOps defaultApplicationLeakProtectionOps();

// ownsRecord: this barrier wrote the leak-state file, so its rollback removes
// it; an empty barrier writes nothing and leaves any file alone.
struct scopedTransitionLeakProtection {
  ipv6RouteList ipv6;
  dnsRecordList dns;
  bool ownsRecord = false;
};

struct applicationLeakProtection {
  defaultRouteV6 ipv6Snapshot;  // every owned entry folded into one
  bool ipv6Blocked = false;
  dnsRecordList dns;
  bool ownsRecord = false;
};

// On failure the results are empty; a caller passes exactly a successful
// barrier's results to its rollback.
base::Result<scopedTransitionLeakProtection> enableScopedTransitionLeakProtectionWriteAhead(
    std::string_view runFolder, const std::set<interfaceLUID>& excluded,
    const std::vector<base::ipAddress>& barrierServers);
base::Result<scopedTransitionLeakProtection> enableScopedTransitionLeakProtectionWriteAheadWith(
    std::string_view runFolder, const std::set<interfaceLUID>& excluded,
    const std::vector<base::ipAddress>& barrierServers, const applicationLeakProtectionOps& ops);

base::Result<applicationLeakProtection> enableApplicationLeakProtectionExceptWithDNSBarrier(
    const std::set<interfaceLUID>& excluded, std::string_view runFolder,
    const std::vector<base::ipAddress>& barrierServers, const applicationIPv6Policy& policy);
base::Result<applicationLeakProtection> enableApplicationLeakProtectionExceptWithDNSBarrierWith(
    const std::set<interfaceLUID>& excluded, std::string_view runFolder,
    const std::vector<base::ipAddress>& barrierServers, const applicationIPv6Policy& policy,
    const applicationLeakProtectionOps& ops);

// DNS first, then IPv6 whatever DNS gave; the record goes only when both
// restores succeeded and the barrier owns it. Neither closes the port 53
// reservation: that belongs to the caller.
base::Error rollbackScopedTransitionLeakProtection(std::string_view runFolder,
                                                   const scopedTransitionLeakProtection& owned);
base::Error rollbackScopedTransitionLeakProtectionWith(std::string_view runFolder,
                                                       const scopedTransitionLeakProtection& owned,
                                                       const leakBarrierBindings& ops);
base::Error rollbackApplicationLeakProtection(std::string_view runFolder,
                                              const applicationLeakProtection& owned);
base::Error rollbackApplicationLeakProtectionWith(std::string_view runFolder,
                                                  const applicationLeakProtection& owned,
                                                  const leakBarrierBindings& ops);

}  // namespace tessaline
