// native-prepare   the plan prepared (Kill Switch, IPv6, DNS), then a bring-up
//                  that fails before Apply: RollbackChecked
// native-apply     the plan prepared and applied, left for the recovery as a
//                  killed worker leaves it
// native-rollback  the plan prepared and applied, then a failed bring-up:
//                  RollbackChecked
#include "native_plan_scenarios.h"

#include <cstdio>

#include "testbed/leak-scenario/dns_reservation.h"
#include "vpn/client/cmd/tessaline/leak/leakprotect_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/default_routes_windows.h"

namespace tessaline {
namespace {

int planStepFailed(const char* what, const base::Error& err) {
  std::fprintf(stderr, "tsl-leak-scenario: %s: %s\n", what, err.message().c_str());
  return 1;
}

}  // namespace

int runNativePlanScenario(const std::string& mode, const std::string& folder) {
  const bool apply = mode == "native-apply" || mode == "native-rollback";
  const bool rollback = mode == "native-prepare" || mode == "native-rollback";
  if (!apply && !rollback) return -1;

  auto routes = getPhysicalDefaultRoutesV4Except(0);
  if (!routes.ok()) return planStepFailed("capture", routes.error());
  if (routes->empty())
    return planStepFailed("capture", base::newError("no physical default route"));
  auto plan = prepareNativeLeakProtectionWriteAheadWith(
      folder, routes->front(), 0, true, true, true, scenario::nativeLeakProtectionOpsForTests());
  if (!plan.ok()) return planStepFailed("prepare", plan.error());
  if (apply) {
    if (auto err = Apply(plan->get())) return planStepFailed("apply", err);
  }
  if (rollback) {
    if (auto err = RollbackChecked(plan->get())) return planStepFailed("rollback", err);
  }
  return 0;
}

}  // namespace tessaline
