// A native tunnel's leak protection with its Wintun adapter "TessalineTunnel":
// the plan prepared and applied, the adapter configured, the reservation
// taken out and the monitor started over the plan.
// native-teardown  then the teardown: bounded monitor stop, the policy
//                  released, the restores in the order of
//                  restoreOrdinaryPhysicalAfterPolicyRelease, the adapter closed
// monitor-start    then the monitor stopped and the process gone without a
//                  teardown, everything left as a killed worker leaves it
// monitor-ipv4|monitor-gateway|monitor-ipv6|monitor-gateway6|monitor-teredo|monitor-dns
//                  monitor-start, but first another program undoes one barrier
//                  (the physical IPv4 default put back, a second IPv4 gateway
//                  added on the same network, a plain ::/0 put back, a second
//                  IPv6 router on the same network, the
//                  Teredo gate reopened, the first adapter's DNS reset to its
//                  own servers) and the monitor re-bars it
#include "monitor_scenarios.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>

#include "platform/win/netioapi.h"
#include "scenario_steps.h"
#include "testbed/leak-scenario/dns_reservation.h"
#include "vpn/client/cmd/tessaline/leak/dns_barrier_restore_windows.h"
#include "vpn/client/cmd/tessaline/leak/interface_dns_registry_windows.h"
#include "vpn/client/cmd/tessaline/leak/ipv6_barrier_windows.h"
#include "vpn/client/cmd/tessaline/leak/ipv6_default_capture_windows.h"
#include "vpn/client/cmd/tessaline/leak/leakprotect_windows.h"
#include "vpn/client/cmd/tessaline/leak/native_leak_monitor_plan_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/default_routes_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/tunnel_interface_windows.h"

namespace tessaline {
namespace {

using namespace std::chrono_literals;

using scenario::awaitHost;
int failed(const char* what, const base::Error& err) {
  return scenario::failedStep(what, err);
}

const base::ipPrefix& tunnelAddress() {
  static const base::ipPrefix p = *base::ipPrefix::parse("10.64.0.2/32");
  return p;
}
const std::vector<base::ipPrefix>& tunnelRoutes() {
  static const std::vector<base::ipPrefix> r = {*base::ipPrefix::parse("0.0.0.0/0")};
  return r;
}

struct nativeTunnel {
  scenario::tunnelAdapter adapter;
  uint64_t luid = 0;
  nativeLeakProtectionPlanPtr plan;
  closablePtr dnsBarrier;
  nativeLeakMonitorPtr monitor;
};

// In the bring-up's order; the first failure is the value.
base::Error bringUp(const std::string& folder, nativeTunnel& t) {
  if (auto err = t.adapter.start("TessalineTunnel", "WireGuard")) return err;
  t.luid = t.adapter.luid;
  auto routes = getPhysicalDefaultRoutesV4Except(t.luid);
  if (!routes) return routes.error();
  if (routes->empty()) return base::newError("no physical default route");
  auto plan =
      prepareNativeLeakProtectionWriteAheadWith(folder, routes->front(), t.luid, true, true, true,
                                                scenario::nativeLeakProtectionOpsForTests());
  if (!plan) return plan.error();
  t.plan = *plan;
  if (auto err = Apply(t.plan.get())) return err;
  if (auto err = configureInterface(t.luid, tunnelAddress(), {}, 1420, tunnelRoutes())) return err;
  (void)Snapshot(t.plan.get());
  t.dnsBarrier = takeDNSBarrier(t.plan.get());
  auto monitor = startNativeLeakMonitorForPlan(t.plan.get(), t.luid, true, true, tunnelAddress(),
                                               tunnelRoutes());
  if (!monitor) return monitor.error();
  t.monitor = *monitor;
  return {};
}

int teardown(const std::string& folder, nativeTunnel& t) {
  tunnelHandle h;
  h.luid = t.luid;
  h.dir = folder;
  h.nativeLeakMonitor = std::move(t.monitor);
  h.dnsBarrier = std::move(t.dnsBarrier);
  if (auto err = scenario::tearDownThroughHandle(h)) return failed("teardown", err);
  if (auto err = t.adapter.close()) return failed("adapter close", err);
  return 0;
}

// The monitor stopped (it waits for a run in progress), then the process
// ends without a destructor closing the adapter.
[[noreturn]] void leaveAsKilled(nativeTunnel& t, int code) {
  if (t.monitor) {
    auto stopped = t.monitor->Stop();
    if (stopped.err) code = failed("monitor stop", stopped.err);
  }
  std::fflush(nullptr);
  std::_Exit(code);
}

struct worldChange {
  std::function<base::Error(nativeTunnel&)> make;
  // True once the monitor has re-barred what the change undid.
  std::function<bool(const nativeTunnel&)> reBarred;
};

const defaultRouteV6* firstV6(const nativeTunnel& t, bool teredo) {
  for (const auto& r : t.plan->gatewaysV6)
    if (isTeredoBarrier(r) == teredo) return &r;
  return nullptr;
}

bool noIPv6Default(const nativeTunnel& t) {
  return !verifyNoIPv6DefaultRoutesExcept(t.luid);
}

std::optional<worldChange> worldChangeOf(const std::string& mode) {
  if (mode == "monitor-ipv4") {
    return worldChange{[](nativeTunnel& t) {
                         return restorePhysicalDefaultRoutesV4({t.plan->gatewaysV4.front()});
                       },
                       [](const nativeTunnel& t) {
                         auto r = getPhysicalDefaultRoutesV4Except(t.luid);
                         return r && r->empty();
                       }};
  }
  if (mode == "monitor-gateway") {
    return worldChange{
        [](nativeTunnel& t) {
          const defaultRoute& user = t.plan->gatewaysV4.front();
          auto hop = user.nextHop.unmap().as4();
          hop[3] = 101;
          return ipHelper()->createForwardEntry(routeRow(
              user.luid, *base::ipPrefix::parse("0.0.0.0/0"), base::ipAddress::v4(hop), 0));
        },
        [](const nativeTunnel& t) {
          auto r = getPhysicalDefaultRoutesV4Except(t.luid);
          return r && r->empty();
        }};
  }
  if (mode == "monitor-ipv6") {
    return worldChange{[](nativeTunnel& t) {
                         const defaultRouteV6* r = firstV6(t, false);
                         if (!r) return base::newError("no plain IPv6 default was barred");
                         return restoreIPv6Checked(*r);
                       },
                       noIPv6Default};
  }
  if (mode == "monitor-gateway6") {
    return worldChange{[](nativeTunnel& t) {
                         const defaultRouteV6* user = firstV6(t, false);
                         if (!user) return base::newError("no plain IPv6 default was barred");
                         auto hop = user->nextHop.bytes();
                         hop[15] = 0x65;
                         return ipHelper()->createForwardEntry(
                             routeRow(user->luid, *base::ipPrefix::parse("::/0"),
                                      base::ipAddress::v6(hop, user->nextHop.zone()), 0));
                       },
                       noIPv6Default};
  }
  if (mode == "monitor-teredo") {
    return worldChange{[](nativeTunnel& t) {
                         const defaultRouteV6* r = firstV6(t, true);
                         if (!r) return base::newError("no Teredo gate was closed");
                         win::MIB_IPINTERFACE_ROW row{};
                         win::InitializeIpInterfaceEntry(&row);
                         row.Family = win::AF_INET6;
                         row.InterfaceLuid = r->luid.net();
                         if (auto rc = win::GetIpInterfaceEntry(&row))
                           return base::errorf("GetIpInterfaceEntry: %d", int(rc));
                         row.DisableDefaultRoutes = 0;
                         if (auto rc = win::SetIpInterfaceEntry(&row))
                           return base::errorf("SetIpInterfaceEntry: %d", int(rc));
                         return base::Error();
                       },
                       noIPv6Default};
  }
  if (mode == "monitor-dns") {
    return worldChange{[](nativeTunnel& t) {
                         if (t.plan->dns.empty())
                           return base::newError("no adapter's DNS was barred");
                         return restoreOtherDNSChecked({t.plan->dns.front()});
                       },
                       [](const nativeTunnel& t) {
                         auto servers = ipHelper()->adapterDNSServers(t.plan->dns.front().luid);
                         return servers && *servers == failClosedDNSEndpoints();
                       }};
  }
  return std::nullopt;
}

}  // namespace

int runNativeMonitorScenario(const std::string& mode, const std::string& folder) {
  auto change = worldChangeOf(mode);
  if (!change && mode != "native-teardown" && mode != "monitor-start") return -1;
  scenario::diagnosticLogOff();
  nativeTunnel t;
  if (auto err = bringUp(folder, t)) leaveAsKilled(t, failed("bring-up", err));
  if (mode == "native-teardown") return teardown(folder, t);
  if (change) {
    if (auto err = change->make(t)) leaveAsKilled(t, failed("world change", err));
    if (!awaitHost([&] { return change->reBarred(t); }))
      leaveAsKilled(t, failed("widening", base::newError("the monitor never re-barred it")));
  }
  leaveAsKilled(t, 0);
}

}  // namespace tessaline
