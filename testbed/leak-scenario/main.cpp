// tsl-leak-scenario ipv4 <run folder>       the IPv4 kill switch as write-ahead mutations:
//                                           a create-only mutation that blocks every physical
//                                           default route, a replace-mode mutation with that
//                                           record as its before-state whose apply fails (the
//                                           record is put back), then the owner's teardown
// tsl-leak-scenario ipv4-undo <run folder>  a create-only mutation whose check fails after the
//                                           routes went, so its undo and the removal run
// tsl-leak-scenario ipv6 <run folder>       the IPv6 barrier over the plain default routes as a
//                                           create-only mutation, then the owner's restore
// tsl-leak-scenario dns <run folder>        the DNS barrier on every other adapter as a
//                                           create-only mutation, then the owner's restore
// tsl-leak-scenario combined <run folder>   every barrier (kill switch, IPv6 routes, Teredo
//                                           gate, DNS) as one create-only mutation, then the
//                                           owner's teardown
// tsl-leak-scenario combined-undo <run folder>  the same, its verification failing once all
//                                           are up: undone, the record removed
// tsl-leak-scenario replace <run folder>    a kill switch, then a replace-mode mutation with
//                                           it as before-state that adds the rest and fails
//                                           (undone, the kill switch record put back)
// tsl-leak-scenario teredo-identity <run folder>  the IPv6 barrier with the Teredo gate, whose
//                                           interface comes back under a new LUID; restored
// tsl-leak-scenario dns-undo <run folder>   a DNS barrier whose apply fails at its last write
//                                           and undoes itself
// tsl-leak-scenario recover <run folder>    the stale managed adapters' clean-up, then
//                                           recoverLeakState, as a fresh recovery process
// tsl-leak-scenario native-prepare|native-apply|native-rollback <run folder>
//                                           the native plan (native_plan_scenarios.cpp)
// tsl-leak-scenario
// native-teardown|monitor-start|monitor-ipv4|monitor-gateway|monitor-ipv6|monitor-gateway6|
//                   monitor-teredo|monitor-dns <run folder>  a native tunnel's monitor and teardown
//                                           (monitor_scenarios.cpp)
// tsl-leak-scenario app-barrier-guard|app-barrier-router|app-killswitch|app-monitor <run folder>
//                                           the application-router paths
//                                           (application_scenarios.cpp)
// Exit 0 on the expected outcome, 1 otherwise, 2 on misuse. Only inside a
// namespace the testbed marked.
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "application_scenarios.h"
#include "monitor_scenarios.h"
#include "native_plan_scenarios.h"
#include "platform/winsim/net_safety.h"
#include "testbed/leak-scenario/combined_scenarios.h"
#include "vpn/client/cmd/tessaline/leak/dns_barrier_restore_windows.h"
#include "vpn/client/cmd/tessaline/leak/dns_barrier_windows.h"
#include "vpn/client/cmd/tessaline/leak/ipv6_barrier_windows.h"
#include "vpn/client/cmd/tessaline/leak/ipv6_default_capture_windows.h"
#include "vpn/client/cmd/tessaline/leak/leak_mutation_windows.h"
#include "vpn/client/cmd/tessaline/leak/leak_recovery_windows.h"
#include "vpn/client/cmd/tessaline/leak/leak_state_file_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/default_routes_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/managed_adapters_windows.h"
#include "vpn/client/cmd/tessaline/worker/recovery_cleanup_windows.h"

namespace tessaline {
namespace {

int fail(const std::string& what, const base::Error& err) {
  std::fprintf(stderr, "tsl-leak-scenario: %s: %s\n", what.c_str(), err.message().c_str());
  return 1;
}

leakState blockedRecord(const std::vector<defaultRoute>& routes) {
  leakState s;
  s.ipv4Blocked = true;
  for (const auto& r : routes) {
    s.gatewaysV4.push_back({r.luid, r.nextHop, r.routeMetric, r.networkGUID});
  }
  s.gatewayV4 = s.gatewaysV4.front();
  return s;
}

int ipv4(const std::string& folder, bool forceUndo) {
  auto routes = getPhysicalDefaultRoutesV4Except(0);
  if (!routes.ok()) return fail("capture", routes.error());
  if (routes->empty()) return fail("capture", base::newError("no physical default route"));
  const leakState blocked = blockedRecord(*routes);
  const base::Error forced = base::newError("forced verification failure");

  auto block = [&] {
    if (auto err = applyIPv4DefaultRouteSnapshotExcept(*routes, 0)) return err;
    return forceUndo ? forced : base::Error();
  };
  auto unblock = [&] { return restorePhysicalDefaultRoutesV4(*routes); };
  base::Error err =
      applyScopedLeakMutationWriteAhead(folder, false, std::nullopt, block, unblock, blocked);
  if (forceUndo) return err == forced ? 0 : fail("undone mutation", err);
  if (err) return fail("kill switch", err);

  err = applyScopedLeakMutationWriteAhead(
      folder, true, blocked, [&] { return forced; }, [] { return base::Error(); }, blocked);
  if (err != forced) return fail("replace-mode mutation", err);

  if (auto e = restorePhysicalDefaultRoutesV4(*routes)) return fail("teardown", e);
  if (auto e = clearLeakStateChecked(folder)) return fail("teardown", e);
  return 0;
}

int ipv6(const std::string& folder) {
  auto captured = getDefaultRoutesV6();
  if (!captured.ok()) return fail("capture", captured.error());
  std::vector<defaultRouteV6> routes;
  for (const auto& r : *captured) {
    if (r.barrierKind.empty()) routes.push_back(r);
  }
  if (routes.empty()) return fail("capture", base::newError("no IPv6 default route"));
  leakState blocked;
  blocked.ipv6Blocked = true;
  blocked.gatewaysV6 = routes;
  blocked.gatewayV6 = routes.front();
  auto restore = [&] {
    std::vector<base::Error> errs;
    for (const auto& r : routes) errs.push_back(restoreIPv6Checked(r));
    return base::join(errs);
  };
  base::Error err = applyScopedLeakMutationWriteAhead(
      folder, false, std::nullopt,
      [&] {
        return applyIPv6DefaultRouteSnapshot(routes, blockIPv6Route, verifyNoIPv6DefaultRoutes,
                                             restoreIPv6RouteChecked);
      },
      restore, blocked);
  if (err) return fail("IPv6 barrier", err);
  if (auto e = restore()) return fail("teardown", e);
  if (auto e = clearLeakStateChecked(folder)) return fail("teardown", e);
  return 0;
}

int dns(const std::string& folder) {
  const std::vector<base::ipAddress> barrier = {*base::ipAddress::parse("127.0.0.2"),
                                                *base::ipAddress::parse("::1")};
  auto plan = planOtherDNSExceptWithServers({}, barrier, {});
  if (!plan.ok()) return fail("plan", plan.error());
  if (plan->empty()) return fail("plan", base::newError("no adapter to bar"));
  leakState barred;
  barred.dns = *plan;
  base::Error err = applyScopedLeakMutationWriteAhead(
      folder, false, std::nullopt, [&] { return applyDNSBarrierPlan(*plan).error(); },
      [&] { return restoreOtherDNSChecked(*plan); }, barred);
  if (err) return fail("DNS barrier", err);
  if (auto e = restoreOtherDNSChecked(*plan)) return fail("teardown", e);
  if (auto e = clearLeakStateChecked(folder)) return fail("teardown", e);
  return 0;
}

// As the recovery mode composes it: the stale managed adapters first, then
// the leak state, bounded.
int recover(const std::string& folder) {
  auto [ctx, release] = base::withTimeout(base::background(), std::chrono::seconds(30));
  auto [err, completed] = boundedTunnelRecoveryCleanup(ctx, [folder](const base::ContextPtr& c) {
    return orderedTunnelRecoveryCleanup(c, cleanupStaleDirectTunInterfacesContext,
                                        [folder] { return recoverLeakState(folder); });
  });
  release();
  if (!completed) return fail("recover", base::errorf("unfinished: %v", err));
  if (err) return fail("recover", err);
  return 0;
}

}  // namespace
}  // namespace tessaline

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr,
                 "usage: tsl-leak-scenario ipv4|ipv4-undo|ipv6|dns|combined|combined-undo|"
                 "replace|teredo-identity|dns-undo|recover <run folder>\n");
    return 2;
  }
  if (auto err = winsim::checkNetworkNamespace()) {
    std::fprintf(stderr, "tsl-leak-scenario: %s\n", err.message().c_str());
    return 2;
  }
  std::string mode = argv[1], folder = argv[2];
  if (mode == "ipv4") return tessaline::ipv4(folder, false);
  if (mode == "ipv4-undo") return tessaline::ipv4(folder, true);
  if (mode == "ipv6") return tessaline::ipv6(folder);
  if (mode == "dns") return tessaline::dns(folder);
  if (mode == "combined") return tessaline::scenario::combined(folder, false);
  if (mode == "combined-undo") return tessaline::scenario::combined(folder, true);
  if (mode == "replace") return tessaline::scenario::replaceMode(folder);
  if (mode == "teredo-identity") return tessaline::scenario::teredoIdentity(folder);
  if (mode == "dns-undo") return tessaline::scenario::dnsUndo(folder);
  if (mode == "recover") return tessaline::recover(folder);
  if (int code = tessaline::runNativePlanScenario(mode, folder); code >= 0) return code;
  if (int code = tessaline::runNativeMonitorScenario(mode, folder); code >= 0) return code;
  if (int code = tessaline::runApplicationScenario(mode, folder); code >= 0) return code;
  std::fprintf(stderr, "tsl-leak-scenario: unknown mode %s\n", mode.c_str());
  return 2;
}
