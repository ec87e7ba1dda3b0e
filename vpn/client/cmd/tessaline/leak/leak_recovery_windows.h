// Crash recovery of the leak-state file: read what a dead worker left,
// restore each recorded change through the verified restore of its kind, and
// remove the file only when every restore succeeded.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "vpn/client/cmd/tessaline/common/luid.h"
#include "vpn/client/cmd/tessaline/leak/leak_barrier_bindings.h"
#include "vpn/client/cmd/tessaline/leak/leak_records.h"
#include "vpn/client/cmd/tessaline/netconfig/netconfig_windows.h"

namespace tessaline {

struct leakRecoveryOps {
  std::function<base::Result<dnsNetworkObservation>(interfaceLUID luid)> currentNetwork;
  std::function<base::Error(const std::vector<defaultRoute>&)> restoreIPv4;
  std::function<base::Error(const defaultRouteV6&)> restoreIPv6;
  std::function<base::Error(const std::vector<interfaceDNS>&)> restoreDNS;
  std::function<base::Error(const std::string& path)> remove;
};

leakRecoveryOps defaultLeakRecoveryOps();

// The caller holds the worker mutex and has set no barrier of its own.
base::Error recoverLeakState(std::string_view runFolder);
base::Error recoverLeakStateWith(std::string_view runFolder, const leakRecoveryOps& ops);

// Gives each DNS record without a network the network its routes in the
// record prove, when the adapter is still on it. A record that cannot be
// proven keeps its blank network (its restore then puts back only a family
// that still shows the barrier servers); the value always comes back, with
// every such failure joined in the error.
base::Result<leakState> migrateLegacyDNSOwnershipForRecovery(
    const std::function<base::Result<dnsNetworkObservation>(interfaceLUID)>& currentNetwork,
    const leakState& state);
// The one network the record's routes of that LUID agree on, lower-cased.
base::Result<std::string> persistedRouteNetworkGUIDForLUID(interfaceLUID luid,
                                                           const leakState& state);

}  // namespace tessaline
