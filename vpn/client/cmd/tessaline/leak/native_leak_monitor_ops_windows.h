// Everything the native leak monitor does to Windows and to the leak-state
// file goes through one record of operations, so the monitor's logic runs as
// well against fakes. The defaults bind the other barriers' operations for
// one tunnel interface.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/win/netioapi.h"
#include "vpn/client/cmd/tessaline/common/luid.h"
#include "vpn/client/cmd/tessaline/leak/dns_barrier_restore_windows.h"
#include "vpn/client/cmd/tessaline/leak/leak_records.h"
#include "vpn/client/cmd/tessaline/leak/native_policy_integrity_windows.h"
#include "vpn/client/cmd/tessaline/leak/teredo_gate_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/netconfig_windows.h"

namespace tessaline {

// One notification registration. Unregister returns only after every
// running call of its callback has returned; later calls do nothing.
struct nativeLeakMonitorWatcher {
  virtual ~nativeLeakMonitorWatcher() = default;
  virtual base::Error Unregister() = 0;
};
using nativeLeakMonitorWatcherPtr = std::shared_ptr<nativeLeakMonitorWatcher>;
// Gets the reason of a change; must not block.
using nativeLeakMonitorTrigger = std::function<void(const std::string& reason)>;

using nativeLeakStep = std::function<base::Error()>;
using dnsExcludedLUIDs = std::set<interfaceLUID>;

struct nativeLeakMonitorOps {
  std::function<base::Result<std::vector<defaultRoute>>()> getIPv4Routes;
  std::function<base::Result<std::vector<defaultRouteV6>>()> getIPv6Routes;
  std::function<base::Result<std::vector<interfaceDNS>>(const dnsExcludedLUIDs& excluded,
                                                        const std::vector<interfaceDNS>& owned)>
      planDNS;
  std::function<base::Error(const std::string& runFolder, const leakState& target,
                            const leakState& previous, const nativeLeakStep& apply,
                            const nativeLeakStep& rollback)>
      writeAhead;
  std::function<base::Error(const std::string& runFolder, const leakState& state)> persistState;
  // Answers the routes it deleted; one found already gone is not among them.
  std::function<base::Result<std::vector<defaultRoute>>(const std::vector<defaultRoute>&)>
      applyIPv4;
  std::function<base::Result<std::vector<defaultRouteV6>>(const std::vector<defaultRouteV6>&)>
      applyIPv6;
  std::function<base::Result<std::vector<defaultRouteV6>>(const std::vector<defaultRouteV6>&,
                                                          const teredoDurabilityFactory&)>
      applyIPv6Durably;
  std::function<base::Result<std::vector<interfaceDNS>>(const std::vector<interfaceDNS>&)> applyDNS;
  std::function<base::Error()> verifyIPv4;
  std::function<base::Error()> verifyIPv6;
  std::function<base::Error(const dnsExcludedLUIDs& excluded,
                            const std::vector<interfaceDNS>& records)>
      verifyDNS;
  std::function<base::Error(const nativeTunnelPolicyExpectation&)> verifyPolicy;
  std::function<base::Error(const std::vector<defaultRoute>&)> restoreIPv4;
  std::function<base::Error(const std::vector<defaultRouteV6>&)> restoreIPv6;
  std::function<base::Error(const std::vector<interfaceDNS>&)> restoreDNS;
  std::function<base::Result<nativeLeakMonitorWatcherPtr>(nativeLeakMonitorTrigger)> registerRoute;
  std::function<base::Result<nativeLeakMonitorWatcherPtr>(nativeLeakMonitorTrigger)> registerIface;
};

// Makes no system call; nothing is registered until the monitor asks.
nativeLeakMonitorOps defaultNativeLeakMonitorOps(interfaceLUID tunnelLUID);

// The IPv4 Kill Switch postcondition: no physical default route is left
// outside the tunnel.
base::Error verifyNativeLeakIPv4Postcondition(interfaceLUID tunnelLUID);

// What a route or interface notification asks the monitor to do: a reason,
// or nothing.
std::optional<std::string> nativeLeakRouteChangeReason(const win::MIB_IPFORWARD_ROW2* row);
std::optional<std::string> nativeLeakInterfaceChangeReason(const win::MIB_IPINTERFACE_ROW* row);

// NotifyRouteChange2 / NotifyIpInterfaceChange, both families, no initial
// notification.
base::Result<nativeLeakMonitorWatcherPtr> registerNativeLeakRouteWatcher(
    nativeLeakMonitorTrigger trigger);
base::Result<nativeLeakMonitorWatcherPtr> registerNativeLeakInterfaceWatcher(
    nativeLeakMonitorTrigger trigger);

// The file steps of the monitor's write-ahead: the target written in replace
// mode, and the previous record put back (removed when it holds no barrier).
struct nativeLeakWriteAheadFileOps {
  std::function<base::Error(const std::string& runFolder, const leakState& target)> persist;
  std::function<base::Error(const std::string& runFolder, const leakState& previous)>
      restorePrevious;
};
nativeLeakWriteAheadFileOps defaultNativeLeakWriteAheadFileOps();

// Records target before apply; after a failed apply always runs rollback,
// and puts previous back only when the rollback is confirmed and the apply
// itself left nothing unconfirmed.
base::Error applyNativeLeakMutationWriteAhead(const std::string& runFolder, const leakState& target,
                                              const leakState& previous,
                                              const nativeLeakStep& apply,
                                              const nativeLeakStep& rollback);
base::Error applyNativeLeakMutationWriteAheadWith(
    const nativeLeakWriteAheadFileOps& files, const std::string& runFolder, const leakState& target,
    const leakState& previous, const nativeLeakStep& apply, const nativeLeakStep& rollback);

// The Windows reads of the DNS re-plan.
struct nativeLeakDNSPlanOps {
  std::function<base::Result<std::vector<interfaceDNS>>(const dnsExcludedLUIDs& excluded,
                                                        const std::vector<interfaceDNS>& owned)>
      plan;  // planOtherDNSExceptWithServers with the default barrier servers
  std::function<base::Result<dnsNetworkObservation>(interfaceLUID luid)> currentNetwork;
  std::function<base::Result<std::vector<base::ipAddress>>(interfaceLUID luid)> currentServers;
  std::function<base::Result<std::vector<base::ipAddress>>(interfaceLUID luid, uint16_t family)>
      staticServers;
};
nativeLeakDNSPlanOps defaultNativeLeakDNSPlanOps();

// Plans the missing barriers and re-plans owned adapters on their recorded
// network whose barrier is gone; one record per LUID, ascending.
base::Result<std::vector<interfaceDNS>> planNativeLeakMonitorDNS(
    const dnsExcludedLUIDs& excluded, const std::vector<interfaceDNS>& owned);
base::Result<std::vector<interfaceDNS>> planNativeLeakMonitorDNSWith(
    const nativeLeakDNSPlanOps& ops, const dnsExcludedLUIDs& excluded,
    const std::vector<interfaceDNS>& owned);

}  // namespace tessaline
