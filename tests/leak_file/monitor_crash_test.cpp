// A native tunnel killed in its bring-up, in each widening of its monitor
// and in its teardown, at the first, middle and last call of each (the soak
// suite takes every call).
#include "tests/leak_file/native_monitor_sweep.h"

namespace leakcrash {
namespace {

TEST_F(NativeMonitorCrashSweep, KilledInTheBringUp) {
  traceBringUp();
  sweepFrom("monitor-start", bringUp, 0, false);
  EXPECT_GT(adaptersLeft, 0u) << "no crash left the tunnel adapter behind";
}

TEST_F(NativeMonitorCrashSweep, KilledInTheTeardown) {
  // The policy release removes the tunnel's route first.
  sweepAfterBringUp("native-teardown", "DeleteIpForwardEntry2", false);
}

class NativeMonitorWideningCrash : public NativeMonitorCrashSweep,
                                   public ::testing::WithParamInterface<widening> {};

TEST_P(NativeMonitorWideningCrash, KilledWhileTheWorldChangesOrTheMonitorWidens) {
  sweepWidening(GetParam(), false);
}

INSTANTIATE_TEST_SUITE_P(widenings, NativeMonitorWideningCrash, ::testing::ValuesIn(widenings),
                         wideningName);

}  // namespace
}  // namespace leakcrash

namespace leakcrash {
namespace {

// Killed with the tunnel up, its adapter configured and every barrier held,
// the recovery is killed too, in its adapter clean-up or in the leak state's:
// the next one finishes the work.
TEST_F(NativeMonitorCrashSweep, KilledRecoveryOfATunnelIsFinishedByTheNext) {
  traceBringUp();
  ASSERT_FALSE(HasFatalFailure());
  killedRecoveries("monitor-start", bringUp.back() + ":after", false);
  EXPECT_GT(adaptersLeft, 0u);
}

}  // namespace
}  // namespace leakcrash
