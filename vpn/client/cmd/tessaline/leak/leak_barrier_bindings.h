// The IPv6 and DNS barrier operations that the write-ahead mutations and the
// crash recovery reach. Each default fails closed until its owner is bound.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "vpn/client/cmd/tessaline/common/luid.h"
#include "vpn/client/cmd/tessaline/leak/dns_barrier_restore_windows.h"
#include "vpn/client/cmd/tessaline/leak/leak_records.h"

namespace tessaline {

struct leakBarrierBindings {
  // Blocks one plain IPv6 default route with proof and undo.
  std::function<base::Error(const defaultRouteV6&)> blockIPv6Plain;
  std::function<base::Error()> verifyNoIPv6DefaultRoutes;
  // Verified restore of one entry (a snapshot with its additional routes).
  std::function<base::Error(const defaultRouteV6&)> restoreIPv6Checked;
  // The same for the crash recovery, which releases what can't come back.
  std::function<base::Error(const defaultRouteV6&)> restoreIPv6ForRecovery;
  std::function<base::Result<std::vector<interfaceDNS>>(const std::vector<interfaceDNS>&)>
      applyDNSBarrierPlan;
  // Lenient restore, for a mutation's own undo.
  std::function<base::Error(const std::vector<interfaceDNS>&)> restoreOtherDNSChecked;
  // Strict restore with the default operations, for the crash recovery.
  std::function<base::Error(const std::vector<interfaceDNS>&)> restoreDNSForRecovery;
  std::function<base::Result<dnsNetworkObservation>(interfaceLUID luid)> currentDNSNetwork;
};

const leakBarrierBindings& defaultLeakBarrierBindings();

}  // namespace tessaline
