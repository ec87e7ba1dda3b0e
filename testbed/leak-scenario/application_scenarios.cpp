// The application-router paths for tsl-leak-scenario, each with the port 53
// reservation held by its caller:
// app-barrier-guard   the guard's first barrier, then its rollback
// app-barrier-router  the unguarded router's first barrier (physical IPv6
//                     defaults blocked), then its rollback
// app-killswitch      the router's first barrier and its IPv4 kill switch,
//                     then the restores of the teardown
// app-monitor         the router's first barrier, its Wintun adapter at
//                     10.255.255.9/30 (DNS 10.255.255.10, on-link 0.0.0.0/0),
//                     the kill switch and the application monitor, then the
//                     teardown and the adapter removed
#include "application_scenarios.h"

#include "scenario_steps.h"
#include "testbed/leak-scenario/dns_reservation.h"
#include "vpn/client/cmd/tessaline/leak/application_kill_switch_windows.h"
#include "vpn/client/cmd/tessaline/leak/dns_barrier_reservation_windows.h"
#include "vpn/client/cmd/tessaline/leak/interface_dns_registry_windows.h"
#include "vpn/client/cmd/tessaline/leak/leakprotect_application_windows.h"
#include "vpn/client/cmd/tessaline/leak/native_leak_monitor_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/default_routes_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/managed_adapters_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/tunnel_interface_windows.h"

namespace tessaline {
namespace {

using scenario::failedStep;

int guardBarrier(const std::string& folder, const closablePtr& port) {
  auto owned = enableScopedTransitionLeakProtectionWriteAhead(folder, {}, failClosedDNSEndpoints());
  if (!owned) return failedStep("first barrier", owned.error());
  if (auto err = rollbackScopedTransitionLeakProtection(folder, *owned))
    return failedStep("rollback", err);
  if (auto err = port->Close()) return failedStep("reservation close", err);
  return 0;
}

base::Result<applicationLeakProtection> routerBarrier(const std::string& folder) {
  return enableApplicationLeakProtectionExceptWithDNSBarrier({}, folder, failClosedDNSEndpoints(),
                                                             {.blockPhysicalDefaultRoutes = true});
}

int routerBarrierOnly(const std::string& folder, const closablePtr& port) {
  auto owned = routerBarrier(folder);
  if (!owned) return failedStep("first barrier", owned.error());
  if (auto err = rollbackApplicationLeakProtection(folder, *owned))
    return failedStep("rollback", err);
  if (auto err = port->Close()) return failedStep("reservation close", err);
  return 0;
}

// The router's first barrier, then its adapter when withMonitor, the kill
// switch and the monitor; torn down as the router's handle is.
int killSwitch(const std::string& folder, closablePtr port, bool withMonitor) {
  auto owned = routerBarrier(folder);
  if (!owned) return failedStep("first barrier", owned.error());
  scenario::tunnelAdapter adapter;
  if (withMonitor) {
    if (auto err = adapter.start(nextDirectTunName("KorvestaneApps"),
                                 std::string(proxyEngineWintunTunnelType)))
      return failedStep("adapter", err);
    if (auto err = configureInterface(adapter.luid, *base::ipPrefix::parse("10.255.255.9/30"),
                                      {*base::ipAddress::parse("10.255.255.10")}, 1420,
                                      {*base::ipPrefix::parse("0.0.0.0/0")}))
      return failedStep("adapter configuration", err);
  }
  auto physical = getPhysicalDefaultRoutesV4Except(adapter.luid);
  if (!physical) return failedStep("capture", physical.error());
  if (physical->empty()) return failedStep("capture", base::newError("no physical default route"));
  auto blocked = enableApplicationIPv4KillSwitchWriteAhead(
      folder, physical->front(), adapter.luid, owned->ipv6Snapshot, owned->ipv6Blocked, owned->dns);
  if (!blocked) return failedStep("kill switch", blocked.error());

  tunnelHandle h;
  h.luid = adapter.luid;
  h.dir = folder;
  h.killSwitchOn = true;
  h.origGateway = physical->front();
  h.origGatewaysV4 = *blocked;
  h.ipv6Blocked = owned->ipv6Blocked;
  h.origGatewayV6 = owned->ipv6Snapshot;
  h.blockedDNS = owned->dns;
  h.dnsBarrier = std::move(port);
  if (withMonitor) {
    auto started =
        startApplicationNativeLeakMonitor(folder, physical->front(), true, *blocked, adapter.luid,
                                          owned->ipv6Snapshot, owned->ipv6Blocked, owned->dns);
    if (!started.monitor) return failedStep("monitor", started.err);
    h.nativeLeakMonitor = started.monitor;
  }
  if (auto err = scenario::tearDownThroughHandle(h)) return failedStep("teardown", err);
  if (withMonitor) {
    if (auto err = adapter.close()) return failedStep("adapter close", err);
  }
  return 0;
}

}  // namespace

int runApplicationScenario(const std::string& mode, const std::string& folder) {
  const bool guard = mode == "app-barrier-guard", router = mode == "app-barrier-router";
  const bool kill = mode == "app-killswitch", monitor = mode == "app-monitor";
  if (!guard && !router && !kill && !monitor) return -1;
  scenario::diagnosticLogOff();
  auto port = scenario::startDNSBarrierReservation(53);
  if (!port) return failedStep("reservation", port.error());
  if (guard) return guardBarrier(folder, *port);
  if (router) return routerBarrierOnly(folder, *port);
  return killSwitch(folder, *port, monitor);
}

}  // namespace tessaline
