#include "vpn/client/cmd/tessaline/leak/leak_barrier_bindings.h"

#include "base/format.h"
#include "vpn/client/cmd/tessaline/netconfig/netconfig_windows.h"

namespace tessaline {
namespace {

base::Error unbound(std::string_view what) {
  return base::errorf("%w: %s is not available in this build", errTunnelCleanupIncomplete, what);
}

leakBarrierBindings makeDefaults() {
  leakBarrierBindings b;
  // blockIPv6With(blockIPv6Route, verifyNoIPv6DefaultRoutes, restoreIPv6RouteChecked, entry)
  b.blockIPv6Plain = [](const defaultRouteV6&) { return unbound("IPv6 route barrier"); };
  // verifyNoIPv6DefaultRoutes
  b.verifyNoIPv6DefaultRoutes = [] { return unbound("IPv6 barrier verification"); };
  // restoreIPv6Checked
  b.restoreIPv6Checked = [](const defaultRouteV6&) { return unbound("IPv6 barrier restore"); };
  // applyDNSBarrierPlan
  b.applyDNSBarrierPlan = [](const std::vector<interfaceDNS>&) {
    return base::Result<std::vector<interfaceDNS>>(unbound("DNS barrier"));
  };
  // restoreOtherDNSChecked
  b.restoreOtherDNSChecked = [](const std::vector<interfaceDNS>& records) {
    return records.empty() ? base::Error() : unbound("DNS barrier restore");
  };
  // restoreOtherDNSCheckedWith(records, defaultDNSRestoreOps(), strict = true)
  b.restoreDNSForRecovery = [](const std::vector<interfaceDNS>& records) {
    return records.empty() ? base::Error() : unbound("DNS barrier recovery");
  };
  // currentDNSNetwork
  b.currentDNSNetwork = [](uint64_t) {
    return base::Result<dnsNetworkObservation>(unbound("DNS network identity"));
  };
  return b;
}

}  // namespace

const leakBarrierBindings& defaultLeakBarrierBindings() {
  static const leakBarrierBindings bindings = makeDefaults();
  return bindings;
}

}  // namespace tessaline
