// Crash injection over the barriers as write-ahead mutations: a
// traced dry run of the scenario gives its K mutating calls; killed before
// and after each one, a recovery in a fresh process must succeed, leave no
// leak-state file and bring the host back to its snapshot.
#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "crash_sweep.h"

namespace {

using leakcrash::LeakCrashSweep;
using leakcrash::sweepPlan;

class LeakCrashRecovery : public LeakCrashSweep {};

TEST_F(LeakCrashRecovery, KillSwitchMutationsRecoverFromEveryCrashPoint) {
  sweep({.mode = "ipv4"});
}

TEST_F(LeakCrashRecovery, UndoneKillSwitchMutationRecoversFromEveryCrashPoint) {
  sweep({.mode = "ipv4-undo"});
}

// Plain IPv6 default routes only: the Teredo gate has a barrier of its own.
class LeakCrashRecoveryWithoutTeredo : public LeakCrashSweep {
 protected:
  tessaline::testbed::TopologyOptions options() override { return {.teredo = false}; }
};

TEST_F(LeakCrashRecoveryWithoutTeredo, IPv6BarrierRecoversFromEveryCrashPoint) {
  sweep({.mode = "ipv6"});
}

TEST_F(LeakCrashRecovery, DNSBarrierRecoversFromEveryCrashPoint) {
  sweep({.mode = "dns", .barrierCall = "SetInterfaceDnsSettings", .barrierLine = "if "});
}

// Two physical routes: crashes between their deletes leave one route of two.
class LeakCrashRecoveryTwoAdapters : public LeakCrashSweep {
 protected:
  tessaline::testbed::TopologyOptions options() override {
    return {.variant = tessaline::testbed::Variant::wifiPlusEthernet};
  }
};

TEST_F(LeakCrashRecoveryTwoAdapters, KillSwitchOverTwoRoutesRecoversFromEveryCrashPoint) {
  sweep({.mode = "ipv4"});
}

// The recovery itself killed at each of its calls: the next recovery finishes
// the work.
TEST_F(LeakCrashRecovery, KilledRecoveryIsFinishedByTheNext) {
  const auto base = snapshot();
  auto scenario = tracedCalls("ipv4");
  auto firstDelete = std::find_if(scenario.begin(), scenario.end(), [](const std::string& c) {
    return c.rfind("DeleteIpForwardEntry2:", 0) == 0;
  });
  ASSERT_NE(firstDelete, scenario.end());
  expectRecovered(base, "the dry run");
  killedRecoveries("ipv4", *firstDelete + ":after", true);
}

}  // namespace
