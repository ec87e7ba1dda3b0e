// The native plan killed at every mutating call of its preparation, its
// Apply and a failed bring-up's rollback, on a client with a physical IPv4
// default, an IPv6 default, the Teredo gate and DNS adapters: the record it
// keeps ahead of each change lets a fresh recovery put everything back, and
// port 53 of the fail-closed endpoints is free again.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/leak_file/native_monitor_sweep.h"
#include "vpn/client/cmd/tessaline/leak/dns_barrier_reservation_windows.h"

namespace {

namespace snap = leakcrash::snap;

// Recovered each time, port 53 of the fail-closed endpoints is free again.
class NativePlanCrashSweep : public leakcrash::LeakCrashSweep {
 protected:
  void SetUp() override {
    LeakCrashSweep::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    afterRecovery = leakcrash::expectPort53Free;
    routes = defaultRoutes();
    ASSERT_NE(routes.find("default"), std::string::npos);
  }
  std::function<bool()> routeGone() {
    return [this] { return defaultRoutes() != routes; };
  }
  std::string routes;
};

TEST_F(NativePlanCrashSweep, PreparedThenRolledBackBeforeApply) {
  EXPECT_EQ(sweepEvery("native-prepare", routeGone()), 0u) << "the preparation changes no route";
}

// A bring-up that fails after Apply makes every call Apply makes, in the
// same order, before its rollback: native-rollback's crash points up to
// Apply's last call are Apply's own.
class NativePlanCrashSweepAfterApply : public NativePlanCrashSweep {
 protected:
  void SetUp() override {
    NativePlanCrashSweep::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    base = snapshot();
    auto applyCalls = tracedCalls("native-apply");
    expectRecovered(base, "native-apply left applied");
    calls = tracedCalls("native-rollback");
    expectRecovered(base, "native-rollback dry run");
    ASSERT_GT(calls.size(), applyCalls.size());
    ASSERT_TRUE(std::equal(applyCalls.begin(), applyCalls.end(), calls.begin()));
    applyEnd = applyCalls.size();
  }
  snap::Lines base;
  std::vector<std::string> calls;
  size_t applyEnd = 0;
};

TEST_F(NativePlanCrashSweepAfterApply, KilledWhilePreparingOrApplying) {
  EXPECT_GT(sweepCalls("native-rollback", routeGone(), base, calls, 0, applyEnd), 0u)
      << "no crash left a route blocked";
}

TEST_F(NativePlanCrashSweepAfterApply, KilledWhileRollingBack) {
  EXPECT_GT(sweepCalls("native-rollback", routeGone(), base, calls, applyEnd, calls.size()), 0u)
      << "no crash left a route blocked";
}

}  // namespace
