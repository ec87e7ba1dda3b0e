// Crash injection over every barrier at once and over the sequences with an
// undo of their own, chained on one topology per test: the combined mutation
// at every call, the others at their first, middle and last call (every call
// of each in the soak suite).
#include "tests/leak_file/crash_sweep.h"

namespace leakcrash {
namespace {

// Every call, in two halves that run side by side.
TEST_F(CombinedCrashSweep, EveryBarrierAtOnceRecoversFromEveryOtherCrashPointFromTheFirst) {
  sweep({.mode = "combined", .stride = 2});
}

TEST_F(CombinedCrashSweep, EveryBarrierAtOnceRecoversFromEveryOtherCrashPointFromTheSecond) {
  sweep({.mode = "combined", .offset = 1, .stride = 2});
}

TEST_F(CombinedCrashSweep, SequencesWithAnUndoOfTheirOwnRecoverFromCrashPoints) {
  sweep({.mode = "combined-undo", .everyCall = false});
  sweep({.mode = "replace", .everyCall = false});
  sweep({.mode = "dns-undo",
         .barrierCall = "SetInterfaceDnsSettings",
         .barrierLine = "if ",
         .everyCall = false});
  sweep({.mode = "teredo-identity",
         .barrierCall = "SetIpInterfaceEntry",
         .renumbers = true,
         .everyCall = false});
}

// With every barrier up and recorded, the recovery killed at its calls.
TEST_F(CombinedCrashSweep, KilledRecoveryOfEveryBarrierIsFinishedByTheNext) {
  const snap::Lines base = snapshot();
  const std::string spec = everyBarrierUp();
  ASSERT_EQ(killedAt("combined", spec), 128 + SIGKILL);
  auto left = snap::diff(base, snapshot());
  for (const char* barrier : {"route ", "if "}) {
    EXPECT_TRUE(std::any_of(left.removed.begin(), left.removed.end(),
                            [&](const std::string& l) { return l.rfind(barrier, 0) == 0; }))
        << spec << " left no " << barrier << "line changed:\n"
        << left.text();
  }
  expectRecovered(base, spec, false);
  killedRecoveries("combined", spec, false);
}

}  // namespace
}  // namespace leakcrash
